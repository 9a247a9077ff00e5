/*
 * A modal dialog that edits the scheduled backup settings held in the setup ini file. Each show
 * that is not spontaneous reloads the controls from the file through FormShow, so unsaved edits
 * from an earlier opening are discarded. Save checks the keep count, builds an AutoBackupRecord
 * from the controls, writes it and accepts the dialog. The radio buttons' ids 0 to 2 index
 * TypeOrder, and that array maps a button to an AutoBackupType both when loading and when saving.
 */
#include "ui/backup/UAutoBackup.h"

#include "core/AutoBackupSettings.h"
#include "core/TSetupIni.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"
#include "ui/common/WindowPlacement.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QShowEvent>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace trel::ui {

namespace {

// Largest keep count that Save accepts; the range message quotes this same value.
constexpr int KeepLimit = 9999;

// The radio buttons in the order of the backup dialog's choice.
constexpr AutoBackupType TypeOrder[] = {AutoBackupType::Both, AutoBackupType::Database, AutoBackupType::Files};

} // namespace

TFrmAutoBackup::TFrmAutoBackup(const AppPaths& paths, QWidget* parent)
    : QDialog(parent)
    , m_paths(paths)
{
    setObjectName(QStringLiteral("TFrmAutoBackup"));
    setWindowTitle(QStringLiteral("自动备份"));
    setModal(true);

    ChkEnabled = new QCheckBox(QStringLiteral("启用自动备份"), this);
    ChkEnabled->setObjectName(QStringLiteral("ChkEnabled"));
    EdtTime = new QTimeEdit(this);
    EdtTime->setObjectName(QStringLiteral("EdtTime"));
    EdtTime->setDisplayFormat(QStringLiteral("HH:mm"));

    auto* group = new QGroupBox(QStringLiteral("备份类型"), this);
    auto* groupLayout = new QHBoxLayout(group);
    RGType = new QButtonGroup(this);
    const QString captions[] = {QStringLiteral("全部"), QStringLiteral("数据库"), QStringLiteral("文件")};
    // Each button's id is its loop index, so id i stands for TypeOrder[i]; the count 3 must match
    // both TypeOrder and captions.
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(captions[i], group);
        RGType->addButton(radio, i);
        groupLayout->addWidget(radio);
    }
    // Gives the group a selection before FormShow runs, so an unmatched stored type still leaves
    // one button checked.
    RGType->button(0)->setChecked(true);

    EdtKeep = new QLineEdit(this);
    EdtKeep->setObjectName(QStringLiteral("EdtKeep"));
    // Only digits can be typed, so no sign is possible; the field can still be empty, and Save
    // rejects that when parsing.
    EdtKeep->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), EdtKeep));

    auto* form = new QFormLayout;
    form->addRow(ChkEnabled);
    form->addRow(QStringLiteral("备份时间"), EdtTime);
    form->addRow(group);
    form->addRow(QStringLiteral("保留份数"), EdtKeep);

    BtnSave = new QPushButton(QStringLiteral("保存"), this);
    BtnSave->setObjectName(QStringLiteral("BtnSave"));
    BtnCancel = new QPushButton(QStringLiteral("取消"), this);
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BtnSave);
    buttons->addWidget(BtnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    connect(BtnSave, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnSaveClick(); }); });
    connect(BtnCancel, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnCancelClick(); }); });
}

void TFrmAutoBackup::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring a minimised window; only
    // shows from the program reload values and re-centre, so edits survive minimising.
    if (!event->spontaneous()) {
        FormShow();
        centreOnOwner(*this);
    }
}

void TFrmAutoBackup::FormShow()
{
    const AutoBackupRecord values = AutoBackupRecord::read(TSetupIni(m_paths.iniFileName()));
    ChkEnabled->setChecked(values.Enabled);
    // The H:mm format reads stored times with one or two hour digits, such as "3:05" or "03:05";
    // any other text gives an invalid time, and the field then shows 03:00.
    const QTime time = QTime::fromString(QString::fromStdString(values.Time), QStringLiteral("H:mm"));
    EdtTime->setTime(time.isValid() ? time : QTime(3, 0));
    // A stored type that matches none of the three leaves the earlier selection checked.
    for (int i = 0; i < 3; ++i) {
        if (TypeOrder[i] == values.Type) {
            RGType->button(i)->setChecked(true);
        }
    }
    EdtKeep->setText(QString::number(values.Keep));
}

void TFrmAutoBackup::BtnSaveClick()
{
    bool number = false;
    const qlonglong keep = EdtKeep->text().toLongLong(&number);
    // An empty field fails parsing and "12345" parses but exceeds KeepLimit; either case shows the
    // range message, focuses the field and writes nothing.
    if (!number || keep < 0 || keep > KeepLimit) {
        MessageBoxes::information(QStringLiteral("保留份数必须在0到%1之间！").arg(KeepLimit));
        EdtKeep->setFocus();
        return;
    }
    AutoBackupRecord values;
    values.Enabled = ChkEnabled->isChecked();
    values.Time = EdtTime->time().toString(QStringLiteral("HH:mm")).toStdString();
    // checkedId is -1 when no button is checked; the clamp turns that into index 0, the Both type.
    values.Type = TypeOrder[std::max(0, RGType->checkedId())];
    // The range check above keeps this narrowing lossless.
    values.Keep = int32_t(keep);
    TSetupIni ini(m_paths.iniFileName());
    values.writeChoices(ini);
    accept();
}

void TFrmAutoBackup::BtnCancelClick()
{
    reject();
}

} // namespace trel::ui
