/*
 * Runs one connection's session over a Transport. The transport's events (Received, PeerClosed,
 * Closed, Lost) arrive here and are passed on to the SessionHost. Input is handled by mode: during
 * the password wait it collects in m_pending until a CR LF, a size bound or the login timer ends
 * the wait with a single Answered call; after StartLineMode it is edited into lines by m_lines and
 * each line goes to LineReceived; in Discarding it is dropped. State only moves forward, from Open
 * to Closing to Closed, and Lost may skip Closing.
 */
#include "sessions/tcp_srv_client.h"

#include "sessions/line_editing.h"
#include "sessions/login_check.h"
#include "net/socket_calls.h"
#include "net/socket_exception.h"

#include <QTimerEvent>

TTcpSrvClient::TTcpSrvClient(Transport *transport, SessionHost *host, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_transport(transport)
    , m_peerAddr(transport->PeerAddress())
{
    // As a child of this object the transport is deleted with the session, and its events come to
    // this object's TransportEvents overrides.
    m_transport->setParent(this);
    m_transport->SetEvents(this);
    m_lines.SetDeleteErases(m_transport->DeleteErases());
    m_clock.start();
}

TTcpSrvClient::~TTcpSrvClient() = default;

void TTcpSrvClient::MarkConnected()
{
    m_clock.start();
}

qint64 TTcpSrvClient::ConnectedMs() const
{
    return m_clock.elapsed();
}

void TTcpSrvClient::SetBounds(qsizetype lineMax, qsizetype queueMax)
{
    m_lines.SetMaxLine(lineMax);
    m_queueMax = queueMax;
    // Before login the queue is held to kMaxQueuedBeforeLogin whatever queueMax says; in line mode
    // it is queueMax plus kQueueSlackAfterLogin, the same bound StartLineMode sets.
    m_transport->SetQueueBound(m_mode == Mode::Lines ? queueMax + kQueueSlackAfterLogin : kMaxQueuedBeforeLogin);
}

void TTcpSrvClient::SendText(QByteArrayView text)
{
    if (m_state != State::Open)
        throw ESocketException::FromErrno("send", m_state == State::Closed ? net::NotConnectedError()
                                                                            : net::ShutDownError());
    m_transport->Write(text);
    // Dropped after the current event, not now: the handler that sends may send more, and
    // its further texts must not turn into errors of a connection it cannot see closing.
    if (m_queueMax > 0 && !m_queueDropPending && m_transport->QueuedBytes() > m_queueMax) {
        m_queueDropPending = true;
        // Only the first overflow queues a drop; the flag is never cleared afterwards.
        QMetaObject::invokeMethod(this, &TTcpSrvClient::DropForFullQueue, Qt::QueuedConnection);
    }
}

void TTcpSrvClient::DropForFullQueue()
{
    // The close may have begun between the send and this queued call; then neither a drop nor a
    // bound report follows.
    if (m_state != State::Open)
        return;
    BeginClose(true);
    m_host->BoundPassed(this, SessionHost::Bound::Queue);
}

void TTcpSrvClient::RequestClose()
{
    // Queued so that the caller's handler finishes first; the default BeginClose lets the queue
    // drain.
    QMetaObject::invokeMethod(this, [this] { BeginClose(); }, Qt::QueuedConnection);
}

void TTcpSrvClient::Received(QByteArrayView bytes)
{
    if (m_state != State::Open)
        return;
    switch (m_mode) {
    case Mode::Discarding:
        return;
    case Mode::AwaitingPassword: {
        m_pending.append(bytes);
        // Bytes that arrive before WaitForPassword are kept but not searched; the search starts
        // with the first arrival after that call.
        if (!m_awaitingAnswer)
            return;                 // the prompt is still being sent
        const qsizetype end = m_pending.indexOf("\r\n", m_searchFrom);
        if (end >= 0) {
            QByteArray answer = m_pending.first(end);
            // The answer and its CR LF leave the buffer, and what follows stays for StartLineMode.
            m_pending.remove(0, end + 2);
            m_searchFrom = 0;
            FinishPasswordWait({LoginAnswer::Line, std::move(answer)});
        } else if (m_pending.size() > kMaxPendingBeforeLogin) {
            m_pending.clear();
            m_searchFrom = 0;
            FinishPasswordWait({LoginAnswer::TooLong, {}});
        } else {
            // The search resumes one byte back, so a CR ending one chunk pairs with an LF starting
            // the next: with 5 bytes pending ending in CR, it resumes at 4.
            m_searchFrom = qMax<qsizetype>(0, m_pending.size() - 1);
        }
        return;
    }
    case Mode::Lines:
        m_lines.Feed(bytes);
        DeliverLinesWithinBound();
        return;
    }
}

void TTcpSrvClient::PeerClosed()
{
    if (m_state != State::Open)
        return;
    if (m_mode == Mode::AwaitingPassword) {
        FinishPasswordWait({LoginAnswer::Disconnected, {}});
    } else if (m_mode == Mode::Lines) {
        // Complete lines go first, then a last line with no line end, since the peer can no longer
        // finish it; each step rechecks the state because a handler may have closed the session.
        DeliverLines();
        if (m_state == State::Open) {
            const QByteArray last = m_lines.TakeRest();
            if (!last.isEmpty())
                HandLine(last);
        }
    }
    if (m_state == State::Open)
        BeginClose();
}

void TTcpSrvClient::WaitForPassword(int timeoutMs)
{
    if (m_state != State::Open)
        return;                     // the connection ended while the prompt was sent
    m_mode = Mode::AwaitingPassword;
    m_awaitingAnswer = true;
    // The expiry arrives in timerEvent; starting the timer again restarts the wait.
    m_loginTimer.start(timeoutMs, this);
}

void TTcpSrvClient::HideInput()
{
    // The transport is told only on the first call; FinishPasswordWait undoes it.
    if (m_state == State::Open && !std::exchange(m_inputHidden, true))
        m_transport->SetInputHidden(true);
}

void TTcpSrvClient::LeavePrompt()
{
    // Clearing the flag before the call makes PromptEnded run at most once, from whichever of the
    // answer, the close or the loss comes first.
    if (std::exchange(m_atPrompt, false))
        m_host->PromptEnded(this);
}

void TTcpSrvClient::FinishPasswordWait(LoginAnswer answer)
{
    LeavePrompt();
    m_loginTimer.stop();
    if (std::exchange(m_inputHidden, false))
        m_transport->SetInputHidden(false);
    m_mode = Mode::Discarding;      // until the host says otherwise
    // BeginClose clears this flag, so a wait cut short by a local close gives no answer, while
    // Lost leaves it set and reports Disconnected.
    if (std::exchange(m_awaitingAnswer, false))
        m_host->Answered(this, answer);
}

void TTcpSrvClient::DiscardInput()
{
    m_mode = Mode::Discarding;
    m_pending.clear();
    m_searchFrom = 0;
    m_lines.Clear();
}

void TTcpSrvClient::StartLineMode()
{
    m_mode = Mode::Lines;
    m_transport->SetQueueBound(m_queueMax + kQueueSlackAfterLogin);
    // Bytes left after the password line skip editing and are cut into lines at once, and a line
    // already too long closes the connection right away.
    m_lines.FeedUnedited(m_pending);
    m_pending.clear();
    m_searchFrom = 0;
    DeliverLinesWithinBound();
}

void TTcpSrvClient::DeliverLinesWithinBound()
{
    DeliverLines();
    // The lines completed before the one too long are handled; then what is queued goes
    // out and the connection closes.
    if (m_state == State::Open && m_lines.Overflowed()) {
        BeginClose();
        m_host->BoundPassed(this, SessionHost::Bound::Line);
    }
}

void TTcpSrvClient::DeliverLines()
{
    // The loop stops once a handler closes the session or leaves line mode, and any later lines
    // stay in m_lines.
    while (m_state == State::Open && m_mode == Mode::Lines) {
        const std::optional<QByteArray> line = m_lines.TakeLine();
        if (!line)
            return;
        HandLine(*line);
    }
}

void TTcpSrvClient::HandLine(QByteArrayView line)
{
    // Into the storage of the last line, which nothing else holds by now: a line then
    // costs no allocation here.
    const QByteArrayView text = WithoutTrailingLineEnds(line);
    m_line.resize(text.size());
    std::copy(text.begin(), text.end(), m_line.data());
    // False when LineReceived threw; the error is reported as the client's, and the queue is
    // dropped with the connection.
    const bool handled = RunGuarded([this](EventSource source, const std::exception &error) {
        m_host->ReportError(source, error);
    }, EventSource::Client, [this] { m_host->LineReceived(this); });
    if (!handled)
        BeginClose(true);
}

void TTcpSrvClient::BeginClose(bool dropQueued)
{
    if (m_state != State::Open)
        return;
    // From here on SendText throws and every event handler returns early.
    m_state = State::Closing;
    LeavePrompt();
    m_loginTimer.stop();
    m_awaitingAnswer = false;
    m_pending.clear();
    m_lines.Clear();
    m_transport->Close(dropQueued);
}

void TTcpSrvClient::Closed()
{
    // NoticeClosed tells the host it may now delete the session.
    m_state = State::Closed;
    m_host->NoticeClosed(this);
}

void TTcpSrvClient::Lost()
{
    if (m_state == State::Closed)
        return;
    m_loginTimer.stop();
    LeavePrompt();
    // Read before the state changes, because an answer is owed only to a wait that is still open.
    const bool wasWaiting = m_state == State::Open && m_mode == Mode::AwaitingPassword;
    m_state = State::Closed;
    // A loss caused by the transport's queue bound is reported as such, before the close notice.
    if (m_transport->Overflowed())
        m_host->BoundPassed(this, SessionHost::Bound::Queue);
    m_host->NoticeClosed(this);
    if (wasWaiting)
        FinishPasswordWait({LoginAnswer::Disconnected, {}});
}

void TTcpSrvClient::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_loginTimer.timerId()) {
        m_loginTimer.stop();
        // The answer is everything the client sent, without a line end; nothing stays.
        m_searchFrom = 0;
        // The buffer moves into the answer, which leaves m_pending empty.
        FinishPasswordWait({LoginAnswer::TimedOut, std::exchange(m_pending, QByteArray())});
    } else {
        QObject::timerEvent(event);
    }
}
