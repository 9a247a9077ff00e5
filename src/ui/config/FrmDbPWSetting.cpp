/*
 * Edits the database connection that the managed server uses, as stored in the settings file. A
 * show from the program reads the stored record into the fields through FormShow, and a type the
 * user picks in the radio group replaces the fields with that type's defaults. Test and Create
 * check the required fields, send the current values through WaitingForServer, which blocks the
 * dialog's input until the answer arrives, and then show the server's message. OK writes the
 * record to the settings file and sends it as well; after the answer's message box, accept()
 * closes the dialog. m_filling and m_shownType keep selections made by the program from applying
 * defaults.
 */
#include "ui/config/FrmDbPWSetting.h"

#include "channel/ManagementChannel.h"
#include "channel/ManagementRequests.h"
#include "core/SettingsKeys.h"
#include "core/SettingsRecords.h"
#include "core/TSetupIni.h"
#include "ui/common/DialogRows.h"
#include "ui/common/FileDialogs.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/TrelApplication.h"
#include "ui/common/WaitingForServer.h"
#include "ui/common/WholeNumberEdit.h"

#include <QApplication>
#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace trel::ui {
namespace {

// Typing limits for the database name, user and password fields; showWhole lifts them for longer
// stored or chosen values.
constexpr int DbServiceLimit = 200;
constexpr int DbUserLimit = 20;
constexpr int DbPasswordLimit = 20;

// What RGDataTypeClick writes into the fields when the user picks a type; the password is cleared
// separately.
struct TypeDefaults
{
    int port;
    const char* server;
    const char* user;
    const char* database; // nullptr: the default SQLite file
};

// Rows are indexed by the checked button's id, which the constructor assigns in the order sqlite,
// MySql, Psql. The SQLite row leaves the server, user and port empty or zero because those fields
// are disabled for it.
const TypeDefaults Defaults[] = {
    {0, "", "", nullptr},
    {3306, "localhost", "root", "treldb"},
    {5866, "localhost", "root", "treldb"},
};

// Leading and trailing blanks and control characters removed.
QString trimmed(const QString& text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    // Any code unit at or below the space counts as blank, so tabs, line breaks and other control
    // characters are removed too.
    while (first < last && text.at(first).unicode() <= u' ') {
        ++first;
    }
    while (last > first && text.at(last - 1).unicode() <= u' ') {
        --last;
    }
    return text.mid(first, last - first);
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

QLineEdit* textField(QWidget* parent, const char* name, int maxLength)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    // Zero leaves Qt's default length limit in place, as for the server name field.
    if (maxLength > 0) {
        field->setMaxLength(maxLength);
    }
    return field;
}

// The length limits hold for typing only: a value that comes from the settings file or the file
// chooser is shown whole (QLineEdit::setText would cut it, and saving would then store the cut
// text).
void showWhole(QLineEdit* field, int typingLimit, const QString& text)
{
    // Example: a stored name of 250 characters with a typing limit of 200 sets the limit to 250,
    // so setText keeps the name whole and typing cannot lengthen it further.
    field->setMaxLength(std::max<int>(typingLimit, int(text.size())));
    field->setText(text);
}

// No button of this dialog answers Enter as a default button would: a button that is
// auto-default becomes the dialog's default when it is shown or takes the focus.
QPushButton* button(QWidget* parent, const char* name, const QString& text)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

} // namespace

TFrm_DbPWSetting::TFrm_DbPWSetting(const AppPaths& paths, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , m_paths(paths)
    , m_wait(new WaitingForServer(*this))
{
    setObjectName(QStringLiteral("Frm_DbPWSetting"));
    setWindowTitle(QStringLiteral("设置数据库密码"));
    setModal(true);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setFixedSize(32, 32);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(32, 32));

    RGDataType = new QGroupBox(QStringLiteral("数据库类型"), this);
    RGDataType->setObjectName(QStringLiteral("RGDataType"));
    m_typeButtons = new QButtonGroup(this);
    auto* typeRow = new QHBoxLayout(RGDataType);
    // The index of each item is its button id, which Defaults, typeWord, enableForType and the
    // settings record use as the type value.
    const char* const items[] = {"sqlite", "MySql", "Psql"};
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(QString::fromLatin1(items[i]), RGDataType);
        radio->setObjectName(QStringLiteral("RGDataType_%1").arg(i));
        m_typeButtons->addButton(radio, i);
        typeRow->addWidget(radio, 1);
    }
    // Checked before idToggled is connected, so this initial choice applies no defaults.
    m_typeButtons->button(Sqlite)->setChecked(true);

    Label3 = namedLabel(this, "Label3", QStringLiteral("服务器名称："));
    edtServer = textField(this, "edtServer", 0);
    Lbl_DbName = namedLabel(this, "Lbl_DbName", QStringLiteral("数据库名称"));
    Edt_DbService = textField(this, "Edt_DbService", DbServiceLimit);
    BtnOpen = button(this, "BtnOpen", QStringLiteral("..."));
    BtnOpen->setFixedWidth(32);
    Lbl_DbUser = namedLabel(this, "Lbl_DbUser", QStringLiteral("用户名"));
    Edt_DbUser = textField(this, "Edt_DbUser", DbUserLimit);
    Lbl_DbNewPW = namedLabel(this, "Lbl_DbNewPW", QStringLiteral("用户密码"));
    Edt_DbNewPW = textField(this, "Edt_DbNewPW", DbPasswordLimit);
    Edt_DbNewPW->setEchoMode(QLineEdit::Password);
    Edt_DbNewPW->setStyleSheet(QStringLiteral("lineedit-password-character: 42")); // '*'
    for (QLineEdit* field : {Edt_DbService, Edt_DbUser, Edt_DbNewPW}) {
        // Input methods are off for these fields, so keys reach them directly rather than through
        // composition.
        field->setAttribute(Qt::WA_InputMethodEnabled, false);
    }
    Label20 = namedLabel(this, "Label20", QStringLiteral("端口"));
    EdtUcPort = new WholeNumberEdit(this);
    EdtUcPort->setObjectName(QStringLiteral("EdtUcPort"));

    Btn_Test = button(this, "Btn_Test", QStringLiteral("测试连接"));
    BtnCreateData = button(this, "BtnCreateData", QStringLiteral("创建数据库"));
    Btn_OK = button(this, "Btn_OK", QStringLiteral("确定(&Y)"));
    Btn_Cancel = button(this, "Btn_Cancel", QStringLiteral("取消(&C)"));

    auto* top = new QHBoxLayout;
    top->addWidget(Image1, 0, Qt::AlignTop);
    top->addWidget(RGDataType, 1);

    auto* grid = new QGridLayout;
    addCaptionedRows(grid,
                     {{Label3, edtServer},
                      {Lbl_DbName, Edt_DbService},
                      {Lbl_DbUser, Edt_DbUser},
                      {Lbl_DbNewPW, Edt_DbNewPW},
                      {Label20, EdtUcPort}});
    grid->addWidget(BtnOpen, 1, 2);
    grid->setColumnMinimumWidth(1, 260);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(Btn_Test);
    bottom->addWidget(BtnCreateData);
    bottom->addStretch();
    bottom->addWidget(Btn_OK);
    bottom->addWidget(Btn_Cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(grid);
    layout->addWidget(m_wait->statusLine());
    layout->addLayout(bottom);
    // The dialog takes its layout's size hint and cannot be resized by the user.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    QWidget* const order[] = {Edt_DbService,
                              Edt_DbUser,
                              Edt_DbNewPW,
                              Btn_OK,
                              Btn_Cancel,
                              edtServer,
                              m_typeButtons->button(Sqlite),
                              m_typeButtons->button(MySql),
                              m_typeButtons->button(Psql),
                              BtnOpen,
                              EdtUcPort,
                              Btn_Test,
                              BtnCreateData};
    // Each widget is chained to the next, so the Tab order starts at the database name, which also
    // takes the first focus.
    for (size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
    Edt_DbService->setFocus();

    // Matches the SQLite item checked above; FormShow later replaces it with the stored type.
    enableForType(Sqlite);

    tabToCheckedType();
    connect(m_typeButtons, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // idToggled reports both the button turned off and the one turned on; only the one turned
        // on matters here.
        if (!checked) {
            return;
        }
        tabToCheckedType();
        // Only a change the user makes applies the type's defaults.
        if (!m_filling && id != m_shownType) {
            // m_filling is set while selectType loads the stored type, and m_shownType skips a
            // re-check of the type already shown, so the field contents survive both.
            RGDataTypeClick();
        }
    });
    // Each handler runs under runGuarded, so an exception it throws ends as the general error box
    // instead of unwinding into Qt.
    connect(BtnOpen, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnOpenClick(); }); });
    connect(Btn_Test, &QPushButton::clicked, this, [this] { runGuarded([this] { Btn_TestClick(); }); });
    connect(BtnCreateData, &QPushButton::clicked, this, [this] { runGuarded([this] { BtnCreateDataClick(); }); });
    connect(Btn_OK, &QPushButton::clicked, this, [this] { runGuarded([this] { Btn_OKClick(); }); });
    connect(Btn_Cancel, &QPushButton::clicked, this, [this] { runGuarded([this] { Btn_CancelClick(); }); });
}

std::string TFrm_DbPWSetting::typeWord(int dataType)
{
    // The words go into the request values and the settings record; an id outside the three gives
    // an empty string.
    switch (dataType) {
    case Sqlite:
        return "sqlite3";
    case MySql:
        return "mysql";
    case Psql:
        return "psql";
    default:
        return {};
    }
}

int TFrm_DbPWSetting::selectedType() const
{
    return m_typeButtons->checkedId();
}

QString TFrm_DbPWSetting::defaultSqlitePath() const
{
    return QString::fromStdString(m_paths.installDatabaseFile());
}

std::string TFrm_DbPWSetting::url() const
{
    // Uses serverip and webport, which FormShow loads from the settings file, so requests go to
    // the server stored there.
    return channel::routeUrl(serverip, webport);
}

void TFrm_DbPWSetting::showEvent(QShowEvent* event)
{
    // Only a show from the program reloads the settings; a spontaneous one, such as the window
    // system restoring the dialog, keeps what the user has typed.
    if (!event->spontaneous()) {
        FormShow();
        // The size is settled first, so the centring below uses the final rectangle.
        adjustSize();
        if (const QScreen* screen = this->screen()) {
            // Centred on the available area of the dialog's screen, not on its owner.
            move(screen->availableGeometry().center() - rect().center());
        }
    }
    QDialog::showEvent(event);
}

void TFrm_DbPWSetting::keyPressEvent(QKeyEvent* event)
{
    // Enter in a field does nothing; a button with the focus takes Enter as it takes Space.
    // Escape cancels (QDialog).
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The keypad modifier is masked out so that the keypad's Enter counts; Enter with Shift,
    // Control or Alt goes on to QDialog.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget()); focused && focused->isEnabled()) {
            focused->click();
        }
        // Accepted in every case, so QDialog never treats an unmodified Enter as a press of a
        // default button.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFrm_DbPWSetting::GetConnectInfor(std::string& sServer,
                                       std::string& sDatabase,
                                       std::string& sUserName,
                                       std::string& sPassword,
                                       int32_t& iDatatype,
                                       int32_t& iPort,
                                       int32_t& webportOut,
                                       std::string& serveripOut) const
{
    // Reads the database record and the server's address and web port from the settings file named
    // by the application paths.
    const TSetupIni ini(m_paths.iniFileName());
    const DatasetRecord stored = DatasetRecord::read(ini, utf8(defaultSqlitePath()));
    iDatatype = stored.DataBaseType;
    iPort = stored.JkPort;
    sServer = stored.HostName;
    sDatabase = stored.DataBase;
    sUserName = stored.User_Name;
    sPassword = stored.Password;
    const PortSetupRecord server = PortSetupRecord::read(ini);
    serveripOut = server.serverip;
    // The address and port leave through webportOut and serveripOut; FormShow passes the members
    // webport and serverip, which url() uses.
    webportOut = server.webport;
}

void TFrm_DbPWSetting::selectType(int dataType)
{
    // A stored type this dialog does not know shows as the first one.
    const int type = dataType >= Sqlite && dataType <= Psql ? dataType : Sqlite;
    // m_filling is set only around setChecked, so the idToggled handler recognises the load and
    // applies no defaults.
    m_filling = true;
    m_typeButtons->button(type)->setChecked(true);
    m_filling = false;
    // Recorded after the check, so a later user click on the same type is recognised and skipped.
    m_shownType = type;
    enableForType(type);
}

void TFrm_DbPWSetting::tabToCheckedType()
{
    // Tab enters the group at the selected item, as in any radio group: the other items take the
    // focus only by a click or the arrow keys, which select them.
    for (QAbstractButton* radio : m_typeButtons->buttons()) {
        // StrongFocus for the checked item only; the rest take ClickFocus, which keeps Tab off
        // them.
        radio->setFocusPolicy(radio->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

void TFrm_DbPWSetting::enableForType(int dataType)
{
    // SQLite needs only a file: the chooser is enabled and the server, user, password and port
    // fields are disabled; the server types reverse this.
    const bool server = dataType != Sqlite;
    edtServer->setEnabled(server);
    BtnOpen->setEnabled(!server);
    Edt_DbUser->setEnabled(server);
    Edt_DbNewPW->setEnabled(server);
    EdtUcPort->setEnabled(server);
}

void TFrm_DbPWSetting::FormShow()
{
    std::string server, database, user, password;
    int32_t dataType = 0, port = 0;
    GetConnectInfor(server, database, user, password, dataType, port, webport, serverip);
    selectType(dataType);
    // The server field has no typing limit, so plain setText keeps it whole.
    edtServer->setText(QString::fromStdString(server));
    showWhole(Edt_DbService, DbServiceLimit, QString::fromStdString(database));
    showWhole(Edt_DbUser, DbUserLimit, QString::fromStdString(user));
    showWhole(Edt_DbNewPW, DbPasswordLimit, QString::fromStdString(password));
    EdtUcPort->setValue(port);
}

void TFrm_DbPWSetting::RGDataTypeClick()
{
    const int type = selectedType();
    m_shownType = type;
    enableForType(type);
    // Picking MySql, for example, writes server localhost, user root, port 3306 and database
    // treldb, and clears the password; for SQLite the database becomes the install's default
    // database file.
    const TypeDefaults& d = Defaults[type];
    showWhole(Edt_DbNewPW, DbPasswordLimit, QString());
    showWhole(Edt_DbUser, DbUserLimit, QString::fromLatin1(d.user));
    edtServer->setText(QString::fromLatin1(d.server));
    EdtUcPort->setValue(d.port);
    showWhole(Edt_DbService, DbServiceLimit, d.database ? QString::fromLatin1(d.database) : defaultSqlitePath());
}

void TFrm_DbPWSetting::BtnOpenClick()
{
    // The database file may be a new one: a name that does not exist yet is taken as it is.
    const QString chosen = FileDialogs::chooseFileOrNewName(this, QString(), QStringLiteral("sqlite3 (*.sqlite3)"));
    // An empty result leaves the field as it was.
    if (!chosen.isEmpty()) {
        showWhole(Edt_DbService, DbServiceLimit, chosen);
    }
}

bool TFrm_DbPWSetting::checkRequiredForRequest()
{
    // The name is checked, and later sent, as typed without trimming; the server name is required
    // only for MySql and Psql.
    if (Edt_DbService->text().isEmpty()) {
        MessageBoxes::information(QStringLiteral("数据库名称不能为空"));
        Edt_DbService->setFocus();
        return false;
    }
    if (selectedType() != Sqlite && edtServer->text().isEmpty()) {
        MessageBoxes::information(QStringLiteral("服务器名不能为空！"));
        edtServer->setFocus();
        return false;
    }
    return true;
}

channel::DbRequestValues TFrm_DbPWSetting::requestValues() const
{
    // Fields in DbRequestValues order: type word, database, user, password, server, port. The user
    // and server are trimmed; the database name and password are not.
    return {typeWord(selectedType()),
            utf8(Edt_DbService->text()),
            utf8(trimmed(Edt_DbUser->text())),
            utf8(Edt_DbNewPW->text()),
            utf8(trimmed(edtServer->text())),
            EdtUcPort->value()};
}

void TFrm_DbPWSetting::sendAndShow(const std::string& innerRequest,
                                   std::string (*messageFor)(std::string_view),
                                   std::function<void()> then)
{
    // The URL and the envelope are built here on the user-interface thread and captured by value;
    // the worker thread only posts them, watching the cancel flag.
    m_wait->start([url = url(), body = channel::requestEnvelope(innerRequest)](
                      const std::atomic<bool>* cancel) { return channel::httppost(url, body, cancel); },
                  [messageFor, then = std::move(then)](const channel::HttpResult& result) {
                      // A request that failed has no body, which reads like an unreadable reply.
                      MessageBoxes::information(QString::fromStdString(messageFor(result.body)));
                      // Only saving passes a continuation, and it runs after the message box call
                      // returns.
                      if (then) {
                          then();
                      }
                  });
}

void TFrm_DbPWSetting::Btn_TestClick()
{
    if (!checkRequiredForRequest()) {
        return;
    }
    sendAndShow(channel::testDbConfigRequest(requestValues()), &channel::testDbConfigMessage);
}

void TFrm_DbPWSetting::BtnCreateDataClick()
{
    // SQLite is refused with a message before the required fields are checked.
    if (selectedType() == Sqlite) {
        MessageBoxes::information(QStringLiteral("不支持sqlite数据库新建！只要选择数据库即可"));
        return;
    }
    if (!checkRequiredForRequest()) {
        return;
    }
    sendAndShow(channel::createDatabaseRequest(requestValues()), &channel::createDatabaseMessage);
}

void TFrm_DbPWSetting::Btn_OKClick()
{
    // OK checks the server name first and then the database name after trimming, so a name made
    // only of blanks is refused.
    if (selectedType() != Sqlite && edtServer->text().isEmpty()) {
        MessageBoxes::information(QStringLiteral("服务器名不能为空！"));
        edtServer->setFocus();
        return;
    }
    const QString database = trimmed(Edt_DbService->text());
    if (database.isEmpty()) {
        MessageBoxes::information(QStringLiteral("数据库名不能为空！"));
        Edt_DbService->setFocus();
        return;
    }
    // The server name is saved untrimmed and the database name trimmed; the dialog stays open
    // until the server's answer arrives.
    SetConnectInfor(utf8(edtServer->text()),
                    utf8(database),
                    utf8(trimmed(Edt_DbUser->text())),
                    utf8(Edt_DbNewPW->text()),
                    selectedType(),
                    EdtUcPort->value());
    // The server's answer closes the dialog (SaveConnectInfoToServerLua).
}

void TFrm_DbPWSetting::SetConnectInfor(const std::string& sServer,
                                       const std::string& sDatabase,
                                       const std::string& sUserName,
                                       const std::string& sPassword,
                                       int32_t sDatatype,
                                       int32_t iPort)
{
    {
        // The settings object lives only in this block, so it is destroyed before the request is
        // sent.
        TSetupIni ini(m_paths.iniFileName());
        DatasetRecord record;
        record.DataBaseType = sDatatype;
        record.JkPort = iPort;
        record.HostName = sServer;
        record.DataBase = sDatabase;
        record.User_Name = sUserName;
        record.Password = sPassword;
        // The flag passed to write is true only for MySql and Psql.
        record.write(ini, sDatatype == MySql || sDatatype == Psql, typeWord(sDatatype));
    }
    SaveConnectInfoToServerLua(sServer, sDatabase, sUserName, sPassword, typeWord(sDatatype), iPort);
}

void TFrm_DbPWSetting::SaveConnectInfoToServerLua(const std::string& sServer,
                                                  const std::string& sDatabase,
                                                  const std::string& sUserName,
                                                  const std::string& sPassword,
                                                  const std::string& sDatatype,
                                                  int32_t iPort)
{
    // Field order matches requestValues: type, database, user, password, server, port.
    const channel::DbRequestValues values {sDatatype, sDatabase, sUserName, sPassword, sServer, iPort};
    // Saving ends with the dialog closed, whatever the server answered.
    sendAndShow(channel::setDataConfigRequest(values), &channel::setDataConfigMessage, [this] { accept(); });
}

void TFrm_DbPWSetting::Btn_CancelClick()
{
    // While a request is awaited the dialog ignores clicks, so this runs only when it is idle; any
    // finish of the dialog abandons an awaited request.
    reject();
}

} // namespace trel::ui
