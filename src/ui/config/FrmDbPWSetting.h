#pragma once

#include "core/AppPaths.h"

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace trel::channel {
struct DbRequestValues;
}

namespace trel::ui {

class WaitingForServer;
class WholeNumberEdit;

// The database settings dialog: which database the managed server works with.
class TFrm_DbPWSetting : public QDialog
{
    Q_OBJECT

public:
    enum DataType { Sqlite = 0, MySql = 1, Psql = 2 };

    TFrm_DbPWSetting(const AppPaths& paths, QWidget* parent = nullptr);

    // The word each type travels as: "sqlite3", "mysql", "psql"; empty for anything else.
    static std::string typeWord(int dataType);

    // Event handlers, public so that tests drive them as a click would.
    void FormShow();
    void RGDataTypeClick();
    void BtnOpenClick();
    void Btn_TestClick();
    void BtnCreateDataClick();
    void Btn_OKClick();
    void Btn_CancelClick();

    int selectedType() const;
    QString defaultSqlitePath() const;
    const std::string& targetServerIp() const { return serverip; }
    int32_t targetWebPort() const { return webport; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void GetConnectInfor(std::string& sServer,
                         std::string& sDatabase,
                         std::string& sUserName,
                         std::string& sPassword,
                         int32_t& iDatatype,
                         int32_t& iPort,
                         int32_t& webportOut,
                         std::string& serveripOut) const;
    void SetConnectInfor(const std::string& sServer,
                         const std::string& sDatabase,
                         const std::string& sUserName,
                         const std::string& sPassword,
                         int32_t sDatatype,
                         int32_t iPort);
    void SaveConnectInfoToServerLua(const std::string& sServer,
                                    const std::string& sDatabase,
                                    const std::string& sUserName,
                                    const std::string& sPassword,
                                    const std::string& sDatatype,
                                    int32_t iPort);
    void selectType(int dataType);
    void enableForType(int dataType);
    void tabToCheckedType();
    // The two checks that testing and creating share; false when one of them stopped the action.
    bool checkRequiredForRequest();
    // The form's values for a test or create request.
    channel::DbRequestValues requestValues() const;
    std::string url() const;
    // Sends the inner request off the user-interface thread and shows the message `messageFor`
    // makes of the reply body; `then` runs after the message box.
    void sendAndShow(const std::string& innerRequest,
                     std::string (*messageFor)(std::string_view),
                     std::function<void()> then = {});

    AppPaths m_paths;
    std::string serverip;
    int32_t webport = 0;
    int m_shownType = Sqlite;
    bool m_filling = false;
    WaitingForServer* m_wait;

    QLabel* Image1;
    QGroupBox* RGDataType;
    QButtonGroup* m_typeButtons;
    QLabel* Label3;
    QLineEdit* edtServer;
    QLabel* Lbl_DbName;
    QLineEdit* Edt_DbService;
    QPushButton* BtnOpen;
    QLabel* Lbl_DbUser;
    QLineEdit* Edt_DbUser;
    QLabel* Lbl_DbNewPW;
    QLineEdit* Edt_DbNewPW;
    QLabel* Label20;
    WholeNumberEdit* EdtUcPort;
    QPushButton* Btn_Test;
    QPushButton* BtnCreateData;
    QPushButton* Btn_OK;
    QPushButton* Btn_Cancel;
};

} // namespace trel::ui
