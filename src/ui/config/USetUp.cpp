/*
 * Loads the base server settings from the settings file, lets the user edit them, and on save
 * checks them, writes them back and can also push them to the running server. The settings are web
 * port, service port, server address, upload size limit, web worker count and the sync flag. A
 * program-driven show runs FormShow, which reads the record, remembers the address and web port
 * the server uses now, and fills the boxes. BtnOkClick parses and range-checks every box before
 * anything is written. When the sync box is ticked, the update goes through m_wait to the
 * remembered address, and confirmSaved then reports the outcome and closes the dialog. The host
 * address lookup can be injected through the second constructor.
 */
#include "ui/config/USetUp.h"

#include "channel/ManagementChannel.h"
#include "channel/ManagementRequests.h"
#include "core/SettingsKeys.h"
#include "core/TSetupIni.h"
#include "core/TrelError.h"
#include "platform/Network.h"
#include "ui/common/DialogRows.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"
#include "ui/common/WaitingForServer.h"
#include "ui/common/WindowPlacement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace trel::ui {
namespace {

// Shown after every save. confirmSaved adds the second text on its own line when the push to the
// running server failed.
const QString SavedText = QStringLiteral("设置成功！请重启服务器程序后生效！");
const QString NotToldText = QStringLiteral("注意：未能将新设置发送给服务器（服务器未运行，或地址、端口无法访问）。");

// The validator allows only ASCII digits and also allows an empty box, so the parsing helpers
// below still have to handle empty text.
QLineEdit* numberBox(QWidget* parent, const char* name)
{
    auto* box = new QLineEdit(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), box));
    box->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return box;
}

// The box's text as a 32-bit integer, or the conversion error the user sees.
int32_t integerOf(const QLineEdit* box)
{
    const std::string text = box->text().toStdString();
    // When the parser gives no value, the text is quoted in a thrown Error, and BtnOkClick stops
    // before writing anything.
    if (const auto value = inicodec::parseInteger(text)) {
        return *value;
    }
    throw Error("'" + text + "' is not a valid integer value");
}

// The number a count box holds (0 when it is empty), at most one past the largest 32-bit value
// so that a number too large to store is told apart without overflowing.
int64_t countOf(const QLineEdit* box)
{
    // beyond is 2147483648, one past the largest value a count may take, so the range check in
    // BtnOkClick can reject it.
    constexpr int64_t beyond = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    int64_t value = 0;
    for (const QChar c : box->text()) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            throw Error("'" + box->text().toStdString() + "' is not a valid integer value");
        }
        // value never exceeds beyond, so value * 10 + 9 stays at most 21474836489 and fits in
        // int64. For example, "3000000000" is clamped to 2147483648 instead of growing further.
        value = std::min(beyond, value * 10 + (c.unicode() - u'0'));
    }
    return value;
}

} // namespace

// Uses the platform's IPv4 lookup; the other constructor accepts any lookup, including an empty
// one.
TFrmSetUp::TFrmSetUp(const AppPaths& paths, QWidget* parent)
    : TFrmSetUp(paths, parent, [] { return platform::hostIPv4Addresses(); })
{
}

TFrmSetUp::TFrmSetUp(const AppPaths& paths, QWidget* parent, channel::HostAddressLookup lookup)
    : QDialog(parent)
    , m_paths(paths)
    , m_lookup(std::move(lookup))
    , m_wait(new WaitingForServer(*this))
{
    setObjectName(QStringLiteral("FrmSetUp"));
    setWindowTitle(QStringLiteral("基础信息设置"));
    setModal(true);

    auto* values = new QGroupBox(this);
    values->setObjectName(QStringLiteral("GroupBox1"));
    auto* grid = new QGridLayout(values);
    Label1 = namedLabel(values, "Label1", QStringLiteral("Web服务器端口："));
    MaskEditWebport = numberBox(values, "MaskEditWebport");
    Label2 = namedLabel(values, "Label2", QStringLiteral("业务服务器端口："));
    MaskEditport = numberBox(values, "MaskEditport");
    Label3 = namedLabel(values, "Label3", QStringLiteral("服务器地址："));
    edtip = new QComboBox(values);
    edtip->setObjectName(QStringLiteral("edtip"));
    edtip->setEditable(true);
    edtip->setInsertPolicy(QComboBox::NoInsert);
    edtip->setMinimumContentsLength(15);
    Label4 = namedLabel(values, "Label4", QStringLiteral("上传文件最大(MB)："));
    EdtFileSize = numberBox(values, "EdtFileSize");
    Label5 = namedLabel(values, "Label5", QStringLiteral("Web线程池数："));
    Edtwebworkcount = numberBox(values, "Edtwebworkcount");
    CheckBox = new QCheckBox(QStringLiteral("服务器端口与地址变更后同步更新配置"), values);
    CheckBox->setObjectName(QStringLiteral("CheckBox"));

    // The sync check box and the wait status line take the two rows after the last captioned row
    // that addCaptionedRows reports.
    const int row = addCaptionedRows(grid,
                                     {{Label1, MaskEditWebport},
                                      {Label2, MaskEditport},
                                      {Label3, edtip},
                                      {Label4, EdtFileSize},
                                      {Label5, Edtwebworkcount}});
    grid->addWidget(CheckBox, row, 0, 1, 2);
    grid->addWidget(m_wait->statusLine(), row + 1, 0, 1, 2);

    auto* buttons = new QGroupBox(this);
    buttons->setObjectName(QStringLiteral("GroupBox2"));
    auto* buttonColumn = new QVBoxLayout(buttons);
    BtnOk = new QPushButton(QStringLiteral("保存"), buttons);
    BtnOk->setObjectName(QStringLiteral("BtnOk"));
    BtnCancle = new QPushButton(QStringLiteral("取消"), buttons);
    BtnCancle->setObjectName(QStringLiteral("BtnCancle"));
    buttonColumn->addWidget(BtnOk);
    buttonColumn->addWidget(BtnCancle);
    buttonColumn->addStretch();

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(values, 1);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Tab order starts at the buttons and then runs through the fields, with the check box placed
    // before the address box.
    setTabOrder(BtnOk, BtnCancle);
    setTabOrder(BtnCancle, MaskEditWebport);
    setTabOrder(MaskEditWebport, MaskEditport);
    setTabOrder(MaskEditport, CheckBox);
    setTabOrder(CheckBox, edtip);
    setTabOrder(edtip, EdtFileSize);
    setTabOrder(EdtFileSize, Edtwebworkcount);
    BtnOk->setFocus();
    // Enter in a field saves, with every check of a click; Enter on a focused button presses
    // that button (both buttons are auto-default). Escape cancels (QDialog).
    BtnOk->setDefault(true);

    // BtnOkClick can throw Error from integerOf; clicks reach the handlers only through
    // runGuarded.
    connect(BtnOk, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnOkClick(); }); });
    connect(BtnCancle, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnCancleClick(); }); });
}

void TFrmSetUp::showEvent(QShowEvent* event)
{
    // Spontaneous show events come from the window system, for example when the window is
    // restored. Only a show requested by the program reloads the boxes, so a restore keeps the
    // user's edits.
    if (!event->spontaneous()) {
        FormShow();
        // Must run before centreOnOwner, so the dialog is centred at its final size.
        adjustSize(); // the size the filled boxes need, before it is centred
        centreOnOwner(*this);
    }
    QDialog::showEvent(event);
}

PortSetupRecord TFrmSetUp::GetPortInfor() const
{
    // The record is read from the file again on every call, so each opening reflects the current
    // file.
    return PortSetupRecord::read(TSetupIni(m_paths.iniFileName()));
}

void TFrmSetUp::SetPortInfor(const PortSetupRecord& values) const
{
    TSetupIni ini(m_paths.iniFileName());
    values.writeBaseSettings(ini);
}

void TFrmSetUp::GetLocalIPList()
{
    // With no lookup set, or a lookup that returns nothing, the list keeps its earlier entries.
    const auto addresses = m_lookup ? m_lookup() : std::nullopt;
    if (!addresses) {
        return; // no host entry: the list stays as it is
    }
    // clear() also wipes the editable text, so the current text is kept here and put back after
    // the list is rebuilt.
    const QString text = edtip->currentText();
    edtip->clear();
    edtip->addItem(QStringLiteral("localhost"));
    for (const auto& address : *addresses) {
        edtip->addItem(QString::fromStdString(address));
    }
    edtip->setEditText(text);
}

void TFrmSetUp::FormShow()
{
    const PortSetupRecord values = GetPortInfor();
    // These are recorded before the boxes can change, because the push in BtnOkClick must reach
    // the server where it listens now, not at the new address.
    Foldserverip = values.serverip;
    Foldwebport = values.webport;
    // The list is rebuilt before the saved address is written into the edit text, so the saved
    // address is what stays shown.
    GetLocalIPList();
    MaskEditWebport->setText(QString::number(values.webport));
    MaskEditport->setText(QString::number(values.port));
    edtip->setEditText(QString::fromStdString(values.serverip));
    CheckBox->setChecked(values.autoset);
    EdtFileSize->setText(QString::number(values.filesize));
    Edtwebworkcount->setText(QString::number(values.webworkcount));
}

void TFrmSetUp::BtnOkClick()
{
    PortSetupRecord values;
    // A port box that does not parse throws here, before anything is written to the file.
    values.webport = integerOf(MaskEditWebport);
    values.port = integerOf(MaskEditport);
    values.serverip = edtip->currentText().toStdString();
    values.autoset = CheckBox->isChecked();
    const int64_t filesize = countOf(EdtFileSize);
    const int64_t webworkcount = countOf(Edtwebworkcount);

    // Values the server cannot work with, and counts too large for the settings file, are refused
    // before anything is written.
    constexpr int64_t countLimit = std::numeric_limits<int32_t>::max();
    // The checks run in order, and only the first failing one is reported and focused. For
    // example, web port 0 together with file size 0 shows only the web port message.
    const struct
    {
        bool bad;
        QLineEdit* box;
        QString text;
    } checks[] = {
        {values.webport < 1 || values.webport > 65535,
         MaskEditWebport,
         QStringLiteral("Web服务器端口必须在1到65535之间！")},
        {values.port < 1 || values.port > 65535, MaskEditport, QStringLiteral("业务服务器端口必须在1到65535之间！")},
        {filesize < 1 || filesize > countLimit,
         EdtFileSize,
         QStringLiteral("上传文件大小上限必须在1到2147483647 MB之间！")},
        {webworkcount < 1 || webworkcount > countLimit,
         Edtwebworkcount,
         QStringLiteral("Web线程池数必须在1到2147483647之间！")},
    };
    for (const auto& check : checks) {
        if (check.bad) {
            MessageBoxes::information(check.text);
            check.box->setFocus();
            return;
        }
    }
    // All checks have passed, so both counts are between 1 and 2147483647 and the casts keep their
    // values.
    values.filesize = int32_t(filesize);
    values.webworkcount = int32_t(webworkcount);

    // The file is written before any push, and a failed push does not undo the write.
    SetPortInfor(values);

    // Without sync, the dialog closes with the plain saved message and contacts no server.
    if (!CheckBox->isChecked()) {
        confirmSaved(false);
        return;
    }
    // The running server still listens where it did when this dialog opened.
    m_wait->start(
        [url = channel::routeUrl(Foldserverip, Foldwebport), values](const std::atomic<bool>* cancel) {
            // The request carries the new address, both ports and the file size; the worker count
            // is not sent. The cancel flag is passed through to the transport.
            return channel::UpdateForSetIni(channel::defaultTransport(),
                                            url,
                                            values.serverip,
                                            values.webport,
                                            values.port,
                                            values.filesize,
                                            cancel);
        },
        [this](const channel::HttpResult& result) {
            // The push counts as failed when no answer arrived or the reply body is not readable.
            confirmSaved(!result.answered || !channel::isReadableReply(result.body));
        });
}

void TFrmSetUp::confirmSaved(bool pushFailed)
{
    // The message is shown first and the dialog is accepted after it, so the dialog closes only
    // once the message box is dismissed.
    MessageBoxes::information(pushFailed ? SavedText + QLatin1Char('\n') + NotToldText : SavedText);
    accept();
}

void TFrmSetUp::BtnCancleClick()
{
    // Closes without writing anything.
    reject();
}

} // namespace trel::ui
