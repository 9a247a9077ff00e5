#include "ui/common/FileDialogs.h"

#include <QFileDialog>

namespace trel::ui {
namespace {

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
    if (auto answer = queued({title, proposal, {}})) {
        return *answer;
    }
    return QFileDialog::getExistingDirectory(parent, title, proposal, QFileDialog::ShowDirsOnly);
}

QString FileDialogs::chooseOpenFile(QWidget* parent, const QString& startFolder, const QString& filter)
{
    if (auto answer = queued({{}, startFolder, filter})) {
        return *answer;
    }
    return QFileDialog::getOpenFileName(parent, QString(), startFolder, filter);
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
