/*
 * Shows the manager's message boxes, or in test mode records each request and answers from a queue
 * without showing anything. Information and error boxes use the ApplicationTitle caption and are
 * centred on the primary screen. The OK/Cancel warning takes its caption and parent from the
 * caller, and Ok is its default button.
 */
#include "ui/common/MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace trel::ui {
namespace {

struct TestState
{
    bool enabled = false;
    std::deque<MessageBoxes::Answer> answers;
    std::vector<MessageBoxes::Shown> shown;
};

TestState& state()
{
    static TestState instance;
    return instance;
}

void centreOnScreen(QMessageBox& box)
{
    // Sized first, so the rectangle used for centring is the box's final size.
    box.adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        box.move(area.center() - box.rect().center());
    }
}

int showBox(QMessageBox::Icon icon, const QString& text)
{
    QMessageBox box(icon, ApplicationTitle, text, QMessageBox::Ok);
    centreOnScreen(box);
    return box.exec();
}

MessageBoxes::Answer recordAndAnswer(MessageBoxes::Kind kind, const QString& caption, const QString& text)
{
    auto& s = state();
    s.shown.push_back({kind, caption, text});
    // With no queued answer, test mode answers Ok.
    if (s.answers.empty()) {
        return MessageBoxes::Answer::Ok;
    }
    const auto answer = s.answers.front();
    s.answers.pop_front();
    return answer;
}

} // namespace

void MessageBoxes::information(const QString& text)
{
    if (state().enabled) {
        recordAndAnswer(Kind::Plain, ApplicationTitle, text);
        return;
    }
    showBox(QMessageBox::NoIcon, text);
}

void MessageBoxes::error(const QString& text)
{
    if (state().enabled) {
        recordAndAnswer(Kind::Error, ApplicationTitle, text);
        return;
    }
    showBox(QMessageBox::Critical, text);
}

MessageBoxes::Answer MessageBoxes::warningOkCancel(QWidget* parent, const QString& caption, const QString& text)
{
    if (state().enabled) {
        return recordAndAnswer(Kind::Question, caption, text);
    }
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Ok ? Answer::Ok : Answer::Cancel;
}

void MessageBoxes::setTestMode(bool on)
{
    state().enabled = on;
}

void MessageBoxes::setNextAnswer(Answer answer)
{
    state().answers.push_back(answer);
}

const std::vector<MessageBoxes::Shown>& MessageBoxes::shown()
{
    return state().shown;
}

// The test-mode flag keeps its value; only the queued answers and the record of shown boxes are
// emptied.
void MessageBoxes::reset()
{
    state().answers.clear();
    state().shown.clear();
}

QString generalErrorText(const QString& message)
{
    // Adds a full stop unless the last character's code is at or below that of '.'; "Disk full"
    // becomes "Disk full.", "Done." and "Error!" stay as they are, and an empty message becomes
    // ".".
    if (message.isEmpty() || message.back().unicode() > u'.') {
        return message + QLatin1Char('.');
    }
    return message;
}

} // namespace trel::ui
