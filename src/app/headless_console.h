#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class BoundedOutput;
class ServerCore;

// The face of a server without a window: each log entry becomes one escaped line on
// standard output, error-box texts one line on standard error. Neither output ever holds
// the server up: lines wait in a bounded buffer and go out as the reader takes them
// (batched until the event loop next waits); what does not fit is dropped and counted.
// SIGTERM, SIGINT and SIGHUP close the server as the window's close does: save the
// settings and quit with 0, or print the save's error and quit with 1. Once listening, it
// says where on standard error ("Listening on [::]:8888, clear text") and tells a service
// manager that it is ready; a listener that cannot start at all ends it with 1, so that a
// service manager sees the failure.
class HeadlessConsole : public QObject
{
    Q_OBJECT

public:
    explicit HeadlessConsole(ServerCore *core, QObject *parent = nullptr);
    ~HeadlessConsole() override;   // gives the outputs a moment to take what is left

    // The start-up of the window's first show, without the window.
    void Start();

private:
    void WriteLogLine(const QByteArray &text);
    void WriteErrorLine(const QString &message);
    void Flush();
    void OnTerminationSignal();
    void OnListening();
    void OnCannotListen(const QByteArray &line);
    // A line on standard error that is no error box's text: where the server listens, or
    // why it cannot, or a port that did not open.
    void WriteTroubleLine(const QByteArray &line);

    ServerCore *m_core;
    BoundedOutput *m_log;
    BoundedOutput *m_errors;
    bool m_cannotListen = false;
};

// Writes an error-box text as one escaped line on standard error, at once.
void PrintErrorLine(const QString &message);

// Said once at start, on standard error, by either face: a server whose password is empty
// lets in whoever answers the prompt with Enter, and the operator should know. Nothing for
// any other password.
void WarnIfPasswordEmpty(const QByteArray &password);

// Said once at start, on standard error, by either face: the stored form of the password
// is as good as clear text, so a settings file others may read gives it to them. Nothing
// when the file is its owner's and group's alone, or not there.
void WarnIfOthersMayRead(const QString &iniPath);

// The whole headless program: loads the settings file at `iniPath` and runs the server
// until a termination signal. The process's exit code: 2 when a setting keeps the server
// from starting (no password at all, a bad [LIMITS] or [NETWORK] value, unusable TLS files).
int RunHeadlessServer(int argc, char **argv, const QString &iniPath);
