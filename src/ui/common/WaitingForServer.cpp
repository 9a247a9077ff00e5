#include "ui/common/WaitingForServer.h"

#include "ui/common/TrelApplication.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>

namespace trel::ui {
namespace {

const QString WaitingText = QStringLiteral("正在等待服务器应答……");

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        return true;
    default:
        return false;
    }
}

} // namespace

WaitingForServer::WaitingForServer(QDialog& dialog)
    : QObject(&dialog)
    , m_dialog(dialog)
    , m_status(new QLabel(&dialog))
    , m_request(new PendingRequest(this))
{
    m_status->setObjectName(QStringLiteral("LblWaiting"));
    // Room for the text from the start, so that the dialog keeps its size when it appears.
    m_status->setMinimumWidth(m_status->fontMetrics().horizontalAdvance(WaitingText));
    connect(m_request, &PendingRequest::finished, this, [this](const channel::HttpResult& result) {
        setWaiting(false);
        const Answer answer = std::move(m_answer);
        m_answer = nullptr;
        runGuarded([&] { answer(result); });
    });
    // However the dialog ends while it waits, the request is given up.
    connect(&dialog, &QDialog::finished, this, &WaitingForServer::abandon);
}

WaitingForServer::~WaitingForServer()
{
    setWaiting(false);
}

void WaitingForServer::start(PendingRequest::Request request, Answer answer)
{
    if (m_waiting || !m_request->start(std::move(request))) {
        return;
    }
    m_answer = std::move(answer);
    setWaiting(true);
}

void WaitingForServer::abandon()
{
    if (m_waiting) {
        m_request->cancel();
        m_answer = nullptr;
        setWaiting(false);
    }
}

void WaitingForServer::setWaiting(bool waiting)
{
    if (waiting == m_waiting) {
        return;
    }
    m_waiting = waiting;
    m_status->setText(waiting ? WaitingText : QString());
    if (waiting) {
        QApplication::setOverrideCursor(Qt::BusyCursor);
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
        QApplication::restoreOverrideCursor();
    }
}

bool WaitingForServer::eventFilter(QObject* watched, QEvent* event)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != &m_dialog) {
        return false;
    }
    // Only the title bar's close button is spontaneous; closing from the program (the close
    // message, an answer that ends the dialog) goes through.
    if (isUserInput(event->type()) || (event->type() == QEvent::Close && event->spontaneous())) {
        event->ignore();
        return true;
    }
    return false;
}

} // namespace trel::ui
