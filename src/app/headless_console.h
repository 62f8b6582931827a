#pragma once

#include <QByteArray>
#include <QObject>

class ServerCore;

// The face of a server without a window: each log entry becomes one escaped line on
// standard output, written out before the event loop next waits; error-box texts become
// one line on standard error at once. SIGTERM and SIGINT close the server as the
// window's close does: save the settings and quit with 0, or print the save's error and
// quit with 1.
class HeadlessConsole : public QObject
{
    Q_OBJECT

public:
    explicit HeadlessConsole(ServerCore *core, QObject *parent = nullptr);
    ~HeadlessConsole() override;

    // The start-up of the window's first show, without the window.
    void Start();

private:
    void OnTerminationSignal();

    ServerCore *m_core;
};

// Writes an error-box text as one escaped line on standard error.
void PrintErrorLine(const QString &message);

// Said once at start, on standard error, by either face: a server whose password is empty
// lets in whoever answers the prompt with Enter, and the operator should know. Nothing for
// any other password.
void WarnIfPasswordEmpty(const QByteArray &password);

// The whole headless program: loads Config.INI beside the program file and runs the
// server until a termination signal. The process's exit code: 2 when a setting keeps the
// server from starting (no password at all, a bad [LIMITS] value).
int RunHeadlessServer(int argc, char **argv);
