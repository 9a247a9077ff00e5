#pragma once

#include <QString>
#include <deque>
#include <optional>

class QWidget;

namespace trel::ui {

// The one way the manager asks for a folder or a file. Tests queue the next answer with
// `setNextResult` (an empty string is a cancel); a queued answer is returned before any dialog
// is built.
class FileDialogs
{
public:
    // Which chooser was asked for.
    enum class Kind { Folder, ExistingFile, FileOrNewName };

    struct Request
    {
        Kind kind = Kind::ExistingFile;
        QString title;
        QString startFolder;
        QString filter;
    };

    // Empty string when the user cancels.
    static QString chooseFolder(QWidget* parent, const QString& title, const QString& proposal);
    static QString chooseOpenFile(QWidget* parent, const QString& startFolder, const QString& filter);
    // A file that may not exist yet: a typed new name is accepted as it is, and an existing file
    // is taken without an overwrite question.
    static QString chooseFileOrNewName(QWidget* parent, const QString& startFolder, const QString& filter);

    static void setNextResult(const QString& path);
    static std::optional<Request> lastRequest();
    static void reset();
};

} // namespace trel::ui
