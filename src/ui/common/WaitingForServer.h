#pragma once

#include "ui/common/PendingRequest.h"

#include <QObject>
#include <functional>

class QDialog;
class QLabel;

namespace trel::ui {

// A dialog's wait for the managed server's answer to one management request. While it lasts
// the dialog says that it waits (its status line and the busy cursor) and takes no input: clicks,
// keys (Escape too), shortcuts and the title bar's close button are ignored. The answer goes to
// the dialog's continuation on the user-interface thread. When the dialog is closed meanwhile
// (the close message rejects it), the request is abandoned and the continuation never runs.
class WaitingForServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WaitingForServer)

public:
    using Answer = std::function<void(const channel::HttpResult&)>;

    explicit WaitingForServer(QDialog& dialog);
    ~WaitingForServer() override;

    // The status line, empty while nothing is awaited, for the dialog's layout.
    QLabel* statusLine() const { return m_status; }
    bool waiting() const { return m_waiting; }

    // Sends `request` off the user-interface thread; `answer` gets its result. Ignored while an
    // earlier request is awaited.
    void start(PendingRequest::Request request, Answer answer);
    // Gives up the request awaited, if any.
    void abandon();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setWaiting(bool waiting);

    QDialog& m_dialog;
    QLabel* m_status;
    PendingRequest* m_request;
    Answer m_answer;
    bool m_waiting = false;
};

} // namespace trel::ui
