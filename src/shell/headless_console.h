#pragma once

#include <QObject>

class QSocketNotifier;
class ServerCore;

// The face of a server without a window: each log entry becomes one escaped line on
// standard output, flushed at once; error-box texts become one line on standard error.
// SIGTERM and SIGINT close the server as the window's close does: save the settings and
// quit with 0, or print the save's error and quit with 1.
class HeadlessConsole : public QObject
{
    Q_OBJECT

public:
    explicit HeadlessConsole(ServerCore *core, QObject *parent = nullptr);
    ~HeadlessConsole() override;

    // The start-up of the window's first show, without the window: StartServer queued
    // behind the serial scan's log line.
    void Start();

private:
    void OnSignal();

    ServerCore *m_core;
    QSocketNotifier *m_signalNotifier = nullptr;
};

// Writes an error-box text as one escaped line on standard error.
void PrintErrorLine(const QString &message);
