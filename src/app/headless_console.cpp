#include "app/headless_console.h"

#include "settings/atomic_file.h"
#include "platform/bounded_output.h"
#include "app/console_text.h"
#include "core/error_text.h"
#include "core/server_core.h"
#include "settings/server_settings.h"
#include "serial/serial_link.h"
#include "app/service_readiness.h"
#include "platform/server_dispatcher.h"
#include "sessions/tcp_server.h"
#include "platform/termination_signals.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// What the log may hold back while its reader is slow: some ten thousand entries.
constexpr qsizetype kLogBufferBytes = 1024 * 1024;
constexpr qsizetype kErrorBufferBytes = 64 * 1024;
// How long the last lines may take to go out at exit.
constexpr int kDrainAtExitMs = 1000;

QByteArray ErrorLineText(const QString &message)
{
    return EscapeForConsole(ErrorBoxText(message).toLocal8Bit());
}

} // namespace

void PrintErrorLine(const QString &message)
{
    std::fflush(stdout);
    const QByteArray out = ErrorLineText(message) + '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
}

void WarnIfPasswordEmpty(const QByteArray &password)
{
    if (!password.isEmpty())
        return;
    std::fputs("Warning: the server password is empty: anyone can log in with Enter\n", stderr);
    std::fflush(stderr);
}

void WarnIfOthersMayRead(const QString &iniPath)
{
    if (!OthersMayRead(iniPath))
        return;
    const QByteArray line = "Warning: other users can read the settings file "
        + EscapeForConsole(iniPath.toLocal8Bit()) + ": the password stored in it is as good as clear text\n";
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

HeadlessConsole::HeadlessConsole(ServerCore *core, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_log(new BoundedOutput(STDOUT_FILENO, kLogBufferBytes, this))
    // Two writers on one stream (2>&1, or the journal's one socket) could cut each other's
    // lines: the errors then go through the log's buffer.
    , m_errors(BoundedOutput::SameStream(STDOUT_FILENO, STDERR_FILENO) ? m_log
                                                         : new BoundedOutput(STDERR_FILENO, kErrorBufferBytes, this))
{
    connect(core, &ServerCore::LogAppended, this, &HeadlessConsole::WriteLogLine);
    connect(core, &ServerCore::ErrorRaised, this, &HeadlessConsole::WriteErrorLine);
    connect(core, &ServerCore::Listening, this, &HeadlessConsole::OnListening);
    connect(core, &ServerCore::CannotListen, this, &HeadlessConsole::OnCannotListen);
    connect(core, &ServerCore::PortNotOpened, this, &HeadlessConsole::WriteTroubleLine);
    // A burst of entries costs one write when the loop is about to wait, and no entry
    // waits longer than the work already queued.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &HeadlessConsole::Flush);
    auto *signals_ = new TerminationSignals(this);
    connect(signals_, &TerminationSignals::Received, this, &HeadlessConsole::OnTerminationSignal);
}

HeadlessConsole::~HeadlessConsole()
{
    m_log->Drain(kDrainAtExitMs);
    if (m_errors != m_log)
        m_errors->Drain(kDrainAtExitMs);
}

void HeadlessConsole::Start()
{
    m_core->Start();
}

void HeadlessConsole::WriteLogLine(const QByteArray &text)
{
    // Plain text comes back from EscapeForConsole shared, not copied.
    m_log->AppendLine(EscapeForConsole(text));
}

void HeadlessConsole::WriteErrorLine(const QString &message)
{
    if (m_cannotListen)
        return;                     // said in full by OnCannotListen
    m_log->Flush();                 // the entries before the error come before it
    m_errors->AppendLine(ErrorLineText(message));
    m_errors->Flush();
}

void HeadlessConsole::Flush()
{
    m_log->Flush();
    if (m_errors != m_log)
        m_errors->Flush();
}

void HeadlessConsole::WriteTroubleLine(const QByteArray &line)
{
    m_log->Flush();                 // the entries before it come before it
    m_errors->AppendLine(EscapeForConsole(line));
    m_errors->Flush();
}

void HeadlessConsole::OnCannotListen(const QByteArray &line)
{
    // A service that never listens is of no use, and systemd should say it failed.
    WriteTroubleLine(line);
    m_cannotListen = true;
    QCoreApplication::exit(1);
}

void HeadlessConsole::OnListening()
{
    WriteTroubleLine(m_core->ListeningLine());
    const SerialLink *serial = m_core->Serial();
    const QByteArray port = serial->IsPortOpen() ? "COM" + QByteArray::number(serial->ComPort() + 1)
                                                 : QByteArrayLiteral("none open");
    NotifyServiceReady("Listening on port " + QByteArray::number(m_core->Server()->LocalPort())
                       + ", serial port " + port);
}

void HeadlessConsole::OnTerminationSignal()
{
    try {
        m_core->SaveSettings();
    } catch (const std::exception &error) {
        WriteErrorLine(QString::fromLocal8Bit(error.what()));
        QCoreApplication::exit(1);
        return;
    }
    QCoreApplication::exit(0);
}

int RunHeadlessServer(int argc, char **argv, const QString &iniPath)
{
    // On Linux an epoll loop rather than GLib's or Qt's poll loop: GLib wakes its loop with
    // a write for every descriptor watch added or removed and adds its locking to every
    // wake-up, and a poll loop walks every descriptor on every pass. Nothing headless needs
    // either. Should the system refuse the epoll descriptors, Qt's poll loop stands in.
    qputenv("QT_NO_GLIB", "1");
    if (std::unique_ptr<QAbstractEventDispatcher> dispatcher = CreateServerEventDispatcher())
        QCoreApplication::setEventDispatcher(dispatcher.release());
    QCoreApplication app(argc, argv);
    ServerCore core;
    try {
        core.LoadSettings(iniPath, qgetenv("HA_DEFAULT_PASSWORD"));
    } catch (const ESettingsError &error) {
        PrintErrorLine(QString::fromLocal8Bit(error.what()));
        return 2;
    }
    WarnIfPasswordEmpty(core.Settings().Password);
    WarnIfOthersMayRead(iniPath);
    HeadlessConsole console(&core);
    console.Start();
    return app.exec();
}
