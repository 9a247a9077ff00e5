#pragma once

#include "TestSupport.h"
#include "core/AppPaths.h"
#include "fakes/Fakes.h"
#include "ui/common/FileDialogs.h"
#include "ui/common/MessageBoxes.h"
#include "ui/common/WaitingForServer.h"

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace trel::test {

// An installation in a temporary folder (<tmp>/install/bin/ holds the manager), the message
// boxes recorded, the requests going to a fake transport.
class DialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir.file("install/bin"));
        paths = AppPaths::forExecutable(dir.file("install/bin/trelgridmanage"), dir.file("profile"));
        // The machine's backup folder as the dialogs propose it, kept inside the test's folder: a
        // dialog that is shown loads the stored (default) folder, and a test must never write the
        // real one.
        paths.backupFolderProposal = dir.file("machine-backups");
        paths.defaultBackupFolder = dir.file("machine-backups/trelbackup");
        ui::MessageBoxes::reset();
        ui::FileDialogs::reset();
        channel::setDefaultTransportForTesting(&transport);
    }

    void TearDown() override
    {
        channel::setDefaultTransportForTesting(nullptr);
        ui::MessageBoxes::reset();
        ui::FileDialogs::reset();
    }

    std::string iniText() const { return readFile(paths.iniFileName()); }
    bool iniExists() const { return fileExists(paths.iniFileName()); }
    void writeIni(const std::string& text) const { writeFile(paths.iniFileName(), text); }

    std::vector<QString> shownTexts() const
    {
        std::vector<QString> texts;
        for (const auto& box : ui::MessageBoxes::shown()) {
            texts.push_back(box.text);
        }
        return texts;
    }

    // Shows the window and makes it active so that focus changes are visible.
    static void showActive(QWidget& window)
    {
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        QApplication::processEvents();
    }

    // Lets the dialog's request reach the transport and its answer be shown; false when the dialog
    // still waits after `limitMs`.
    static bool answered(QWidget& dialog, int limitMs = 10000)
    {
        const auto* wait = dialog.findChild<ui::WaitingForServer*>();
        return QTest::qWaitFor([wait] { return !wait || !wait->waiting(); }, limitMs);
    }

    // What the manager does with the close message: every open dialog is rejected.
    static void rejectOpenDialogs()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) {
                dialog->reject();
            }
        }
    }

    TempDir dir;
    AppPaths paths;
    FakeTransport transport;
};

} // namespace trel::test
