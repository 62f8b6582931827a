#pragma once

#include "sessions/event_guard.h"
#include "sessions/line_editing.h"
#include "net/transport.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>

#include <exception>

class TTcpSrvClient;

// How the wait for the password ended, and the answer it gave.
struct LoginAnswer {
    enum Kind { Line, TimedOut, TooLong, Disconnected } kind;
    QByteArray text;                // the line without CR LF, or all input at the time-out
};

// What a session needs of the list that holds it. Every call comes from the session's
// own events; none of them may delete the session, which only the list does, once the
// session's close notice has been handled.
class SessionHost
{
public:
    // An error raised inside the session's handling of a line.
    virtual void ReportError(EventSource source, const std::exception &error) = 0;
    // The wait for the password ended (see TTcpSrvClient::WaitForPassword).
    virtual void Answered(TTcpSrvClient *client, const LoginAnswer &answer) = 0;
    // A logged-in client completed a line, now in client->Line(). May throw: the error
    // goes to ReportError and the connection is closed at once.
    virtual void LineReceived(TTcpSrvClient *client) = 0;
    // The client's connection has ended; its close notice is due.
    virtual void NoticeClosed(TTcpSrvClient *client) = 0;
    // The client is no longer at the password prompt: it answered, or its connection is
    // closing. Called once per session.
    virtual void PromptEnded(TTcpSrvClient *client) = 0;
    // A bound was passed: the line being typed grew past the longest, or the client's
    // outgoing queue past its most. The session has begun its close.
    enum class Bound { Line, Queue };
    virtual void BoundPassed(TTcpSrvClient *client, Bound bound) = 0;

protected:
    ~SessionHost() = default;
};

// One accepted connection's session: the password wait, the line reception after login,
// sending and closing, on top of a byte transport. Owned by its TcpServer from acceptance
// until its close notice has been handled. All of it runs on the owning thread's event
// loop and never blocks.
class TTcpSrvClient : public QObject, private TransportEvents
{
    Q_OBJECT

public:
    // Takes ownership of `transport`. `host` holds the session and must outlive it.
    TTcpSrvClient(Transport *transport, SessionHost *host, QObject *parent);
    ~TTcpSrvClient() override;  // an open connection is reset (program exit)

    // The client's address, kept after the close.
    const QByteArray &PeerAddr() const { return m_peerAddr; }
    // Starts the clock of the session's duration.
    void MarkConnected();
    qint64 ConnectedMs() const;

    bool LoggedIn() const { return m_loggedIn; }
    void SetLoggedIn() { m_loggedIn = true; }
    // The last line received, without its trailing CR and LF.
    const QByteArray &Line() const { return m_line; }

    // Queues `text` for this client and returns at once; the bytes go out unchanged and in
    // order, nothing added. Throws ESocketException when the connection is no longer open
    // (closing or closed). A connection the network resets meanwhile is closed quietly. A
    // queue past its most is dropped with the connection once the current event is done.
    void SendText(QByteArrayView text);
    // The most bytes a client's line may hold after login, as edited with its CR LF, and
    // its outgoing queue; 0 for no bound.
    void SetBounds(qsizetype lineMax, qsizetype queueMax);
    // Closes the connection once the current event has been handled: what is queued is
    // delivered first, then the connection ends normally.
    void RequestClose();
    // True until a close has begun.
    bool IsOpen() const { return m_state == State::Open; }
    // Bytes given to SendText that the system has not taken yet.
    qsizetype QueuedBytes() const { return m_transport->QueuedBytes(); }
    // Whether the connection was lost to a peer that stopped answering (keepalive).
    bool PeerStoppedAnswering() const { return m_transport->PeerStoppedAnswering(); }

    // Waits for the answer to the password prompt: the first CR LF line, or after
    // `timeoutMs` everything received so far, or at once (as a wrong answer) when more
    // than kMaxPendingBeforeLogin bytes arrive without a line end; the host is told
    // through Answered. Input after the line stays pending for StartLineMode.
    void WaitForPassword(int timeoutMs);
    // The answer being waited for is a secret: where the client's protocol allows, the
    // client is asked not to show it until the wait ends. Before the prompt is sent.
    void HideInput();
    // After a wrong answer: input is read and dropped until the connection ends.
    void DiscardInput();
    // After login: line editing on, each complete line handed to the host; input kept
    // from the password wait is cut into lines at once.
    void StartLineMode();

    // Starts closing now: drops the outgoing queue when `dropQueued`, else delivers it
    // first (cutting off a peer that takes nothing for 10 seconds).
    void BeginClose(bool dropQueued = false);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    enum class Mode { AwaitingPassword, Discarding, Lines };
    enum class State { Open, Closing, Closed };

    // TransportEvents
    void Received(QByteArrayView bytes) override;
    void PeerClosed() override;
    void Closed() override;
    void Lost() override;

    void FinishPasswordWait(LoginAnswer answer);
    void LeavePrompt();
    void DropForFullQueue();
    void DeliverLines();
    void DeliverLinesWithinBound();
    void HandLine(QByteArrayView line);

    SessionHost *m_host;
    Transport *m_transport;
    QByteArray m_peerAddr;
    QElapsedTimer m_clock;

    Mode m_mode = Mode::AwaitingPassword;
    State m_state = State::Open;
    bool m_atPrompt = true;
    bool m_awaitingAnswer = false;
    bool m_loggedIn = false;
    bool m_queueDropPending = false;
    bool m_inputHidden = false;
    qsizetype m_queueMax = 0;

    QByteArray m_pending;       // input during the password wait
    qsizetype m_searchFrom = 0; // where the next CR LF search in it starts
    LineAssembler m_lines;      // input after login
    QByteArray m_line;          // the last line, reused for the next

    QBasicTimer m_loginTimer;
};
