#pragma once

#include "line_editing.h"
#include "transport.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>

#include "event_guard.h"

#include <functional>

class TTcpSrvClient;

// What a session needs of the list that holds it: where its errors go, how its login
// events run, and the notice that its connection has ended.
class SessionHost
{
public:
    virtual const ErrorReporter &Reporter() const = 0;
    // Runs `event` as an event of the listener: an error closes `client` at once.
    virtual void RunListenerEvent(TTcpSrvClient *client, const std::function<void()> &event) = 0;
    // Queues the close notice of a client whose connection has ended.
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
// until its disconnection has been handled; then released with deleteLater, never under a
// running handler. All of it runs on the owning thread's event loop and never blocks.
class TTcpSrvClient : public QObject, private TransportEvents
{
    Q_OBJECT

public:
    // How the wait for the password ended, and the answer it gave.
    struct LoginAnswer {
        enum Kind { Line, TimedOut, TooLong, Disconnected } kind;
        QByteArray text;            // the line without CR LF, or all input at the time-out
    };
    using AnswerHandler = std::function<void(TTcpSrvClient *client, const LoginAnswer &answer)>;
    // One complete line of a logged-in client, its CR LF included (a last line handed on
    // when the client closes its side may lack it). An error it raises goes to the
    // server's reporter as a client error, and the connection is closed at once.
    using LineHandler = std::function<void(TTcpSrvClient *client, const QByteArray &line)>;

    // Fields the server's handlers work with.
    QByteArray Line;            // the last line received, without trailing CR and LF
    QDateTime ConnectedAt;      // local time of acceptance
    bool LoggedIn = false;
    QByteArray Banner;          // copied from the listener at acceptance

    // Takes ownership of `transport`. `host` holds the session and must outlive it.
    TTcpSrvClient(Transport *transport, SessionHost *host, QObject *parent);
    ~TTcpSrvClient() override;  // an open connection is reset (program exit)

    // The client's address, kept after the close.
    const QByteArray &PeerAddr() const { return m_peerAddr; }
    // Sets ConnectedAt to now and starts the clock of the session's duration.
    void MarkConnected();
    qint64 ConnectedMs() const;

    // Queues `text` for this client and returns at once; the bytes go out unchanged and in
    // order, nothing added. Throws ESocketException when the connection is no longer open
    // (closing or closed). A connection the network resets meanwhile is closed quietly. A
    // queue past its most is dropped with the connection once the current event is done.
    void SendText(const QByteArray &text);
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

    // Waits for the answer to the password prompt: the first CR LF line, or after
    // `timeoutMs` everything received so far, or at once (as a wrong answer) when more
    // than kMaxPendingBeforeLogin bytes arrive without a line end. Input after the line
    // stays pending for StartLineMode.
    void WaitForPassword(int timeoutMs, AnswerHandler onAnswer);
    // The answer being waited for is a secret: where the client's protocol allows, the
    // client is asked not to show it until the wait ends. Before the prompt is sent.
    void HideInput();
    // After a wrong answer: input is read and dropped until the connection ends.
    void DiscardInput();
    // After login: line editing on, each complete line handed to `onLine`; input kept
    // from the password wait is cut into lines at once.
    void StartLineMode(LineHandler onLine);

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
    void RunLineHandler(const QByteArray &line);

    SessionHost *m_host;
    Transport *m_transport;
    QByteArray m_peerAddr;
    QElapsedTimer m_clock;

    Mode m_mode = Mode::AwaitingPassword;
    State m_state = State::Open;
    bool m_atPrompt = true;
    bool m_queueDropPending = false;
    bool m_inputHidden = false;
    qsizetype m_queueMax = 0;

    QByteArray m_pending;       // input during the password wait
    qsizetype m_searchFrom = 0; // where the next CR LF search in it starts
    LineAssembler m_lines;      // input after login

    QBasicTimer m_loginTimer;
    AnswerHandler m_onAnswer;
    LineHandler m_onLine;
};
