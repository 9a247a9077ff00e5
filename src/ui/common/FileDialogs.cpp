#include "ui/common/FileDialogs.h"

#include <QFileDialog>

namespace trel::ui {
namespace {

// Qt's own choosers: a desktop's native or portal chooser would ignore Qt's Chinese texts.
constexpr QFileDialog::Options OwnChooser = QFileDialog::DontUseNativeDialog;

struct TestState
{
    std::deque<QString> results;
    std::optional<FileDialogs::Request> last;
};

TestState& state()
{
    static TestState instance;
    return instance;
}

std::optional<QString> queued(const FileDialogs::Request& request)
{
    auto& s = state();
    s.last = request;
    if (s.results.empty()) {
        return std::nullopt;
    }
    QString result = s.results.front();
    s.results.pop_front();
    return result;
}

} // namespace

QString FileDialogs::chooseFolder(QWidget* parent, const QString& title, const QString& proposal)
{
    if (auto answer = queued({Kind::Folder, title, proposal, {}})) {
        return *answer;
    }
    return QFileDialog::getExistingDirectory(parent, title, proposal, QFileDialog::ShowDirsOnly | OwnChooser);
}

QString FileDialogs::chooseOpenFile(QWidget* parent, const QString& startFolder, const QString& filter)
{
    if (auto answer = queued({Kind::ExistingFile, {}, startFolder, filter})) {
        return *answer;
    }
    return QFileDialog::getOpenFileName(parent, QString(), startFolder, filter, nullptr, OwnChooser);
}

QString FileDialogs::chooseFileOrNewName(QWidget* parent, const QString& startFolder, const QString& filter)
{
    if (auto answer = queued({Kind::FileOrNewName, {}, startFolder, filter})) {
        return *answer;
    }
    // A save-style chooser is the one that takes a name not yet on disk; nothing is written, so
    // an existing file needs no overwrite question. Its title and button still say what it does
    // here: open.
    QFileDialog dialog(parent, QStringLiteral("打开"), startFolder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOptions(OwnChooser | QFileDialog::DontConfirmOverwrite);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("打开"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

void FileDialogs::setNextResult(const QString& path)
{
    state().results.push_back(path);
}

std::optional<FileDialogs::Request> FileDialogs::lastRequest()
{
    return state().last;
}

void FileDialogs::reset()
{
    state().results.clear();
    state().last.reset();
}

} // namespace trel::ui
