#pragma once

#include "core/AppPaths.h"
#include "core/SettingsRecords.h"

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace trel::channel {

// Looks up this machine's IPv4 addresses; nothing when the host name does not resolve.
using HostAddressLookup = std::function<std::optional<std::vector<std::string>>()>;

} // namespace trel::channel

namespace trel::ui {

class WaitingForServer;

// The base settings dialog: the server's ports, address, upload limit and worker count.
class TFrmSetUp : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmSetUp(const trel::AppPaths& paths, QWidget* parent = nullptr);
    TFrmSetUp(const trel::AppPaths& paths, QWidget* parent, trel::channel::HostAddressLookup lookup);

    // Event handlers, public so that tests drive them as a click would.
    void FormShow();
    void BtnOkClick(); // throws trel::Error when a box does not hold a 32-bit integer
    void BtnCancleClick();

    int32_t oldWebPort() const { return Foldwebport; }
    const std::string& oldServerIp() const { return Foldserverip; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    trel::PortSetupRecord GetPortInfor() const;
    void SetPortInfor(const trel::PortSetupRecord& values) const;
    void GetLocalIPList();
    // The closing message, with a note when the push did not reach the running server; then the
    // dialog closes.
    void confirmSaved(bool pushFailed);

    trel::AppPaths m_paths;
    trel::channel::HostAddressLookup m_lookup;
    int32_t Foldwebport = 0;
    std::string Foldserverip;
    WaitingForServer* m_wait;

    QLabel* Label1;
    QLineEdit* MaskEditWebport;
    QLabel* Label2;
    QLineEdit* MaskEditport;
    QLabel* Label3;
    QComboBox* edtip;
    QLabel* Label4;
    QLineEdit* EdtFileSize;
    QLabel* Label5;
    QLineEdit* Edtwebworkcount;
    QCheckBox* CheckBox;
    QPushButton* BtnOk;
    QPushButton* BtnCancle;
};

} // namespace trel::ui
