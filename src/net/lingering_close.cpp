#include "net/lingering_close.h"

#include "net/socket_calls.h"

#include <QSocketNotifier>
#include <QTimerEvent>

LingeringClose::LingeringClose(UniqueFd socket, int timeoutMs, QObject *parent)
    : QObject(parent)
    , m_socket(std::move(socket))
    , m_notifier(new QSocketNotifier(qintptr(m_socket.Get()), QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &LingeringClose::OnReadable);
    m_timer.start(timeoutMs, this);
}

LingeringClose::~LingeringClose()
{
    net::ResetAndClose(std::move(m_socket));
}

void LingeringClose::OnReadable()
{
    char sink[4096];
    for (;;) {
        const net::IoResult read = net::Receive(m_socket.Get(), sink, sizeof sink);
        switch (read.kind) {
        case net::IoResult::Transferred:
            continue;
        case net::IoResult::WouldBlock:
            return;
        case net::IoResult::EndOfStream:
            Finish(false);
            return;
        case net::IoResult::Failed:
            Finish(true);
            return;
        }
    }
}

void LingeringClose::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer.timerId())
        Finish(true);
}

void LingeringClose::Finish(bool abortive)
{
    m_timer.stop();
    m_notifier->setEnabled(false);
    if (abortive)
        net::ResetAndClose(std::move(m_socket));
    else
        m_socket.Reset();
    deleteLater();
}
