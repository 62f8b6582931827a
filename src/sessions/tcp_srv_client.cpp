#include "tcp_srv_client.h"

#include "line_editing.h"
#include "lingering_close.h"
#include "login_check.h"
#include "socket_exception.h"
#include "tcp_server.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Most bytes taken from one connection per read event, so one busy client cannot hold
// up the others.
constexpr qsizetype kReadChunk = 16 * 1024;
constexpr int kReadsPerEvent = 4;

bool IsTransient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

TTcpSrvClient::TTcpSrvClient(int descriptor, const QByteArray &peerAddr, TcpServer *server)
    : QObject(server)
    , m_server(server)
    , m_fd(descriptor)
    , m_peerAddr(peerAddr)
    , m_readNotifier(new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Read, this))
    , m_writeNotifier(new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Write, this))
{
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TTcpSrvClient::OnReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TTcpSrvClient::OnWritable);
    m_clock.start();
}

TTcpSrvClient::~TTcpSrvClient()
{
    if (m_fd >= 0)
        ResetAndClose(m_fd);
}

void TTcpSrvClient::MarkConnected()
{
    ConnectedAt = QDateTime::currentDateTime();
    m_clock.start();
}

qint64 TTcpSrvClient::ConnectedMs() const
{
    return m_clock.elapsed();
}

void TTcpSrvClient::SendText(const QByteArray &text)
{
    if (m_state != State::Open)
        throw ESocketException::FromErrno("send", m_state == State::Closed ? ENOTCONN : ESHUTDOWN);
    if (text.isEmpty())
        return;
    m_out.append(text);
    if (m_out.size() - m_outOffset == text.size())
        FlushQueue();
}

void TTcpSrvClient::RequestClose()
{
    QMetaObject::invokeMethod(this, [this] { BeginClose(); }, Qt::QueuedConnection);
}

bool TTcpSrvClient::FlushQueue()
{
    while (m_outOffset < m_out.size()) {
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outOffset,
                                 size_t(m_out.size() - m_outOffset), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_outOffset += n;
            if (m_state == State::Closing)
                m_closeTimer.start(kCloseTimeoutMs, this);  // progress: the peer is taking bytes
            continue;
        }
        if (n < 0 && IsTransient(errno)) {
            if (errno == EINTR)
                continue;
            // Keep the unsent rest; compact once most of the buffer has gone out.
            if (m_outOffset > m_out.size() / 2) {
                m_out.remove(0, m_outOffset);
                m_outOffset = 0;
            }
            SetWriteWatch(true);
            return true;
        }
        ConnectionEnded();          // reset by the network: closed quietly
        return false;
    }
    m_out.clear();
    m_outOffset = 0;
    SetWriteWatch(false);
    return true;
}

void TTcpSrvClient::SetWriteWatch(bool on)
{
    if (m_writeNotifier->isEnabled() != on)
        m_writeNotifier->setEnabled(on);
}

void TTcpSrvClient::OnWritable()
{
    if (m_state == State::Closed || !FlushQueue())
        return;
    if (m_state == State::Closing && m_out.isEmpty())
        SendFin();
}

void TTcpSrvClient::OnReadable()
{
    QPointer<TTcpSrvClient> alive(this);
    char buffer[kReadChunk];
    for (int i = 0; i < kReadsPerEvent && alive && m_state != State::Closed && !m_peerClosed; ++i) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            HandleInput(buffer, n);
            continue;
        }
        if (n == 0) {
            HandlePeerClosed();
            return;
        }
        if (IsTransient(errno)) {
            if (errno == EINTR)
                continue;
            return;
        }
        ConnectionEnded();
        return;
    }
}

void TTcpSrvClient::HandleInput(const char *data, qsizetype size)
{
    if (m_state != State::Open)
        return;                     // closing: input is read and dropped
    switch (m_mode) {
    case Mode::Discarding:
        return;
    case Mode::AwaitingPassword: {
        m_pending.append(data, size);
        const qsizetype end = m_pending.indexOf("\r\n", m_searchFrom);
        if (end >= 0) {
            QByteArray answer = m_pending.first(end);
            m_pending.remove(0, end + 2);
            m_searchFrom = 0;
            FinishPasswordWait({LoginAnswer::Line, std::move(answer)});
        } else if (m_pending.size() > kMaxPendingBeforeLogin) {
            m_pending.clear();
            m_searchFrom = 0;
            FinishPasswordWait({LoginAnswer::TooLong, {}});
        } else {
            m_searchFrom = qMax<qsizetype>(0, m_pending.size() - 1);
        }
        return;
    }
    case Mode::Lines:
        m_lines.Feed(QByteArrayView(data, size));
        DeliverLines();
        return;
    }
}

void TTcpSrvClient::HandlePeerClosed()
{
    m_peerClosed = true;
    m_readNotifier->setEnabled(false);
    if (m_state != State::Open) {
        if (m_state == State::Closing && m_out.isEmpty())
            SendFin();              // already shut down or about to: finish now
        return;
    }
    if (m_mode == Mode::AwaitingPassword) {
        FinishPasswordWait({LoginAnswer::Disconnected, {}});
    } else if (m_mode == Mode::Lines) {
        QPointer<TTcpSrvClient> alive(this);
        DeliverLines();
        if (alive && m_state == State::Open) {
            const QByteArray last = m_lines.TakeRest();
            if (!last.isEmpty())
                RunLineHandler(last);
        }
        if (!alive)
            return;
    }
    if (m_state == State::Open)
        BeginClose();
}

void TTcpSrvClient::WaitForPassword(int timeoutMs, AnswerHandler onAnswer)
{
    if (m_state != State::Open)
        return;                     // the connection ended while the prompt was sent
    m_mode = Mode::AwaitingPassword;
    m_onAnswer = std::move(onAnswer);
    m_loginTimer.start(timeoutMs, this);
}

void TTcpSrvClient::FinishPasswordWait(LoginAnswer answer)
{
    m_loginTimer.stop();
    m_mode = Mode::Discarding;      // until the handler says otherwise
    AnswerHandler handler = std::exchange(m_onAnswer, nullptr);
    if (handler)
        m_server->RunListenerEvent(this, [&] { handler(this, answer); });
}

void TTcpSrvClient::DiscardInput()
{
    m_mode = Mode::Discarding;
    m_pending.clear();
    m_searchFrom = 0;
    m_lines.Clear();
}

void TTcpSrvClient::StartLineMode(LineHandler onLine, BgExceptionHandler onBgException)
{
    m_onLine = std::move(onLine);
    m_onBgException = std::move(onBgException);
    m_mode = Mode::Lines;
    m_lines.FeedUnedited(m_pending);
    m_pending.clear();
    m_searchFrom = 0;
    DeliverLines();
}

void TTcpSrvClient::DeliverLines()
{
    QPointer<TTcpSrvClient> alive(this);
    while (m_state == State::Open && m_mode == Mode::Lines) {
        const std::optional<QByteArray> line = m_lines.TakeLine();
        if (!line)
            return;
        RunLineHandler(*line);
        if (!alive)
            return;
    }
}

void TTcpSrvClient::RunLineHandler(const QByteArray &line)
{
    try {
        if (m_onLine)
            m_onLine(this, line);
    } catch (const std::exception &error) {
        ReportBgException(error);
    } catch (...) {
        ReportBgException(std::runtime_error("unknown error"));
    }
}

void TTcpSrvClient::ReportBgException(const std::exception &error)
{
    bool canClose = true;
    if (m_onBgException) {
        try {
            m_onBgException(this, error, canClose);
        } catch (...) {
        }
    }
    if (canClose)
        BeginClose(true);
}

void TTcpSrvClient::BeginClose(bool dropQueued)
{
    if (m_state != State::Open)
        return;
    m_state = State::Closing;
    m_loginTimer.stop();
    m_pending.clear();
    m_lines.Clear();
    if (dropQueued) {
        m_out.clear();
        m_outOffset = 0;
    }
    if (m_out.size() > m_outOffset) {
        m_closeTimer.start(kCloseTimeoutMs, this);
        SetWriteWatch(true);
    } else {
        SendFin();
    }
}

void TTcpSrvClient::SendFin()
{
    m_closeTimer.stop();
    SetWriteWatch(false);
    m_readNotifier->setEnabled(false);
    if (m_peerClosed) {
        ::shutdown(m_fd, SHUT_WR);
        ::close(m_fd);
    } else if (::shutdown(m_fd, SHUT_WR) == 0) {
        new LingeringClose(m_fd, kCloseTimeoutMs, m_server);
    } else {
        ::close(m_fd);
    }
    m_fd = -1;
    m_state = State::Closed;
    m_server->NoticeClosed(this);
}

void TTcpSrvClient::ConnectionEnded()
{
    if (m_state == State::Closed)
        return;
    m_closeTimer.stop();
    m_loginTimer.stop();
    m_readNotifier->setEnabled(false);
    SetWriteWatch(false);
    ResetAndClose(m_fd);
    m_fd = -1;
    m_out.clear();
    m_outOffset = 0;
    const bool wasWaiting = m_state == State::Open && m_mode == Mode::AwaitingPassword;
    m_state = State::Closed;
    m_server->NoticeClosed(this);
    if (wasWaiting)
        FinishPasswordWait({LoginAnswer::Disconnected, {}});
}

void TTcpSrvClient::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_loginTimer.timerId()) {
        m_loginTimer.stop();
        // The answer is everything the client sent, without a line end; nothing stays.
        m_searchFrom = 0;
        FinishPasswordWait({LoginAnswer::TimedOut, std::exchange(m_pending, QByteArray())});
    } else if (event->timerId() == m_closeTimer.timerId()) {
        ConnectionEnded();          // the peer took nothing for too long
    } else {
        QObject::timerEvent(event);
    }
}
