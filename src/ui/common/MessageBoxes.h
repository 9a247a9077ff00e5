#pragma once

#include <QString>
#include <deque>
#include <vector>

class QWidget;

namespace trel::ui {

inline const QString ApplicationTitle = QStringLiteral("岚拓网格服务器");

// The one way the manager shows message boxes. In tests, `setTestMode(true)` records every box
// instead of showing it and answers questions from a queue (OK when the queue is empty).
class MessageBoxes
{
public:
    enum class Kind { Plain, Error, Question };
    enum class Answer { Ok, Cancel };

    struct Shown
    {
        Kind kind;
        QString caption;
        QString text;
    };

    // Plain box: caption the application title, one OK button, centred on the screen.
    static void information(const QString& text);
    // The general error display: error icon, caption the application title.
    static void error(const QString& text);
    // Warning box with OK (the default) and Cancel.
    static Answer warningOkCancel(QWidget* parent, const QString& caption, const QString& text);

    static void setTestMode(bool on);
    static void setNextAnswer(Answer answer);
    static const std::vector<Shown>& shown();
    static void reset();
};

// Text of the general error display: a full stop is appended unless the text's last character
// is at or below the full stop.
QString generalErrorText(const QString& message);

} // namespace trel::ui
