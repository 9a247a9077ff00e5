#pragma once

#include "channel/ManagementChannel.h"

#include <QObject>
#include <atomic>
#include <functional>
#include <thread>

namespace trel::ui {

// One management request on a worker thread of its own, so that the user-interface thread goes
// on while the server takes its time. The result comes back to the thread that started it as the
// queued signal finished().
//
// cancel() makes the transport end the request early, and its result is never delivered. The
// destructor cancels and waits for the worker, which the transport lets go within about a second.
class PendingRequest final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PendingRequest)

public:
    // Sends the request; `cancel` is the flag for the transport to watch.
    using Request = std::function<channel::HttpResult(const std::atomic<bool>* cancel)>;

    explicit PendingRequest(QObject* parent = nullptr);
    ~PendingRequest() override;

    // Starts `request`; refused (false) while an earlier one has not finished.
    bool start(Request request);
    // From start() until finished() was emitted, or until a cancelled request's worker ended.
    bool isRunning() const { return m_worker.joinable(); }
    void cancel();

signals:
    void finished(const trel::channel::HttpResult& result);

private:
    void deliver(const channel::HttpResult& result);

    std::atomic<bool> m_cancel {false};
    std::thread m_worker;
};

} // namespace trel::ui
