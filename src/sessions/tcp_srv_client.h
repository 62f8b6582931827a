#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>

#include "line_editing.h"

#include <exception>
#include <functional>

class QSocketNotifier;
class TcpServer;

// One accepted connection and its session: the password wait, the line reception after
// login, the outgoing queue and the closing. Owned by its TcpServer from acceptance until
// its disconnection has been handled; then released with deleteLater, never under a
// running handler. All of it runs on the owning thread's event loop and never blocks.
class TTcpSrvClient : public QObject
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
    // when the client closes its side may lack it).
    using LineHandler = std::function<void(TTcpSrvClient *client, const QByteArray &line)>;
    // An error raised while a line was handled; `canClose` true on entry: when still true
    // on return, the connection is closed at once.
    using BgExceptionHandler = std::function<void(TTcpSrvClient *client,
                                                  const std::exception &error, bool &canClose)>;

    // Fields the server's handlers work with.
    QByteArray Line;            // the last line received, without trailing CR and LF
    QDateTime ConnectedAt;      // local time of acceptance
    bool LoggedIn = false;
    QByteArray Banner;          // copied from the listener at acceptance

    TTcpSrvClient(int descriptor, const QByteArray &peerAddr, TcpServer *server);
    ~TTcpSrvClient() override;  // an open connection is reset (program exit)

    // The client's IPv4 address in dotted-decimal form, kept after the close.
    const QByteArray &PeerAddr() const { return m_peerAddr; }
    // Sets ConnectedAt to now and starts the clock of the session's duration.
    void MarkConnected();
    qint64 ConnectedMs() const;

    // Queues `text` for this client and returns at once; the bytes go out unchanged and in
    // order, nothing added. Throws ESocketException when the connection is no longer open
    // (closing or closed). A connection the network resets meanwhile is closed quietly.
    void SendText(const QByteArray &text);
    // Closes the connection once the current event has been handled: what is queued is
    // delivered first, then the connection ends normally.
    void RequestClose();
    // True until a close has begun.
    bool IsOpen() const { return m_state == State::Open; }
    // Bytes given to SendText that the system has not taken yet.
    qsizetype QueuedBytes() const { return m_out.size() - m_outOffset; }

    // Waits for the answer to the password prompt: the first CR LF line, or after
    // `timeoutMs` everything received so far, or at once (as a wrong answer) when more
    // than kMaxPendingBeforeLogin bytes arrive without a line end. Input after the line
    // stays pending for StartLineMode.
    void WaitForPassword(int timeoutMs, AnswerHandler onAnswer);
    // After a wrong answer: input is read and dropped until the connection ends.
    void DiscardInput();
    // After login: line editing on, each complete line handed to `onLine`; input kept
    // from the password wait is cut into lines at once.
    void StartLineMode(LineHandler onLine, BgExceptionHandler onBgException);

    // Starts closing now: drops the outgoing queue when `dropQueued`, else delivers it
    // first (cutting off a peer that takes nothing for kCloseTimeoutMs).
    void BeginClose(bool dropQueued = false);

    static constexpr int kCloseTimeoutMs = 10000;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    enum class Mode { AwaitingPassword, Discarding, Lines };
    enum class State { Open, Closing, Closed };

    void OnReadable();
    void OnWritable();
    void HandleInput(const char *data, qsizetype size);
    void HandlePeerClosed();
    void FinishPasswordWait(LoginAnswer answer);
    void DeliverLines();
    void RunLineHandler(const QByteArray &line);
    void ReportBgException(const std::exception &error);
    bool FlushQueue();          // false when the connection was lost
    void SendFin();
    // The connection is gone or must go at once: reset it and queue the close notice.
    void ConnectionEnded();
    void SetWriteWatch(bool on);

    TcpServer *m_server;
    int m_fd;
    QByteArray m_peerAddr;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QElapsedTimer m_clock;

    Mode m_mode = Mode::AwaitingPassword;
    State m_state = State::Open;
    bool m_peerClosed = false;

    QByteArray m_pending;       // input during the password wait
    qsizetype m_searchFrom = 0; // where the next CR LF search in it starts
    LineAssembler m_lines;      // input after login
    QByteArray m_out;           // outgoing queue from m_outOffset on
    qsizetype m_outOffset = 0;

    QBasicTimer m_loginTimer;
    QBasicTimer m_closeTimer;
    AnswerHandler m_onAnswer;
    LineHandler m_onLine;
    BgExceptionHandler m_onBgException;
};
