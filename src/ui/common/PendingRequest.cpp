#include "ui/common/PendingRequest.h"

#include <exception>

namespace trel::ui {

PendingRequest::PendingRequest(QObject* parent)
    : QObject(parent)
{
}

PendingRequest::~PendingRequest()
{
    cancel();
    if (m_worker.joinable()) {
        m_worker.join();
    }
    // A result the worker posted before it ended is dropped with this object's posted events.
}

bool PendingRequest::start(Request request)
{
    if (m_worker.joinable()) {
        return false;
    }
    m_cancel = false;
    m_worker = std::thread([this, request = std::move(request)] {
        channel::HttpResult result;
        try {
            result = request(&m_cancel);
        } catch (const std::exception& e) {
            result.error = e.what();
        } catch (...) {
            result.error = "HTTP request failed";
        }
        QMetaObject::invokeMethod(
            this, [this, result = std::move(result)] { deliver(result); }, Qt::QueuedConnection);
    });
    return true;
}

void PendingRequest::cancel()
{
    m_cancel = true;
}

void PendingRequest::deliver(const channel::HttpResult& result)
{
    // The worker posted this as its last act: it has ended or is about to.
    m_worker.join();
    if (!m_cancel) {
        emit finished(result);
    }
}

} // namespace trel::ui
