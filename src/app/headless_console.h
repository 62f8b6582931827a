#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class BoundedOutput;
class ServerCore;
class ServiceStatus;

// Where a headless server writes, as descriptors: its activity log, and the lines of its
// error output (the same descriptor where both go to one file); and whether the system's
// termination signals end it, or only Stop().
struct HeadlessOutputs {
    int log = 1;                    // standard output
    int errors = 2;                 // standard error
    bool terminationSignals = true;
};

// What a line of the error output reports: a notice (where the server listens), a warning
// (a serial port that did not open, a risky setting at start), or a fault (an error box's
// text, a failed save, a listener that cannot start).
enum class ErrorOutputKind { Notice, Warning, Fault };

// The face of a server without a window: each log entry becomes one escaped line on
// standard output, error-box texts one line on standard error. Neither output ever holds
// the server up: lines wait in a bounded buffer and go out as the reader takes them
// (batched until the event loop next waits); what does not fit is dropped and counted.
// SIGTERM, SIGINT and SIGHUP (on Windows Ctrl+C, Ctrl+Break and the console's close) close
// the server as the window's close does: save the settings and quit with 0, or print the
// save's error and quit with 1; a service's stop calls Stop() to the same end. Once
// listening, it says where on standard error ("Listening on [::]:8888, clear text") and
// tells a service manager that it is ready; a listener that cannot start at all ends it
// with 1, so that a service manager sees the failure.
class HeadlessConsole : public QObject
{
    Q_OBJECT

public:
    explicit HeadlessConsole(ServerCore *core, const HeadlessOutputs &outputs = {}, QObject *parent = nullptr);
    ~HeadlessConsole() override;   // gives the outputs a moment to take what is left

    // The start-up of the window's first show, without the window.
    void Start();
    // What a termination signal does: saves the settings and quits the event loop with 0,
    // or writes the save's error and quits with 1.
    void Stop();
    // An error-box text as one line of the error output, at once.
    void WriteErrorLine(const QString &message);
    // The warnings of StartWarnings on the error output.
    void WriteStartWarnings(const QByteArray &password, const QString &iniPath, const QByteArray &webWarning = {});

Q_SIGNALS:
    // Each line written to the error output, escaped as written, without its line end: for
    // a service manager's own log.
    void ErrorOutputWritten(const QByteArray &line, ErrorOutputKind kind);

private:
    void WriteLogLine(const QByteArray &text);
    void Flush();
    void OnListening();
    void OnCannotListen(const QByteArray &line);
    // `line`, escaped, on the error output after the log entries before it.
    void WriteErrorOutput(const QByteArray &line, ErrorOutputKind kind);

    ServerCore *m_core;
    BoundedOutput *m_log;
    BoundedOutput *m_errors;
    ServiceStatus *m_status;
    bool m_cannotListen = false;
};

// Writes an error-box text as one escaped line on standard error, at once.
void PrintErrorLine(const QString &message);

// What a start says once, by either face, each an escaped line without its end: a server
// whose password is empty lets in whoever answers the prompt with Enter, and the operator
// should know; and the stored form of the password is as good as clear text, so a settings
// file at `iniPath` that others may read gives it to them. Nothing for any other password,
// or for a file that is its owner's and group's alone, or not there.
QList<QByteArray> StartWarnings(const QByteArray &password, const QString &iniPath, const QByteArray &webWarning = {});

// The warnings of StartWarnings on standard error, at once.
void PrintStartWarnings(const QByteArray &password, const QString &iniPath, const QByteArray &webWarning = {});

// The whole headless program: loads the settings file at `iniPath` and runs the server on
// `outputs` until a termination signal (or Stop()). The process's exit code: 2 when a
// setting keeps the server from starting (no password at all, a bad [LIMITS] or [NETWORK]
// value, unusable TLS files), said on the error output. `attach`, when given, is called with
// the console before the settings load, and with null once the event loop has ended, before
// the console goes: a service manager's hold on it.
int RunHeadlessServer(int argc, char **argv, const QString &iniPath, const HeadlessOutputs &outputs = {},
                      const std::function<void(HeadlessConsole *)> &attach = {});
