#include "app/headless_console.h"

#include "web/web_start.h"

#include "settings/atomic_file.h"
#include "platform/bounded_output.h"
#include "app/console_text.h"
#include "core/error_text.h"
#include "core/server_core.h"
#include "settings/server_settings.h"
#include "serial/serial_link.h"
#include "app/service_status.h"
#include "platform/server_dispatcher.h"
#include "sessions/tcp_server.h"
#include "platform/termination_signals.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QScopeGuard>

#include <cstdio>
#include <memory>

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

QList<QByteArray> StartWarnings(const QByteArray &password, const QString &iniPath, const QByteArray &webWarning)
{
    QList<QByteArray> warnings;
    if (password.isEmpty())
        warnings.append("Warning: the server password is empty: anyone can log in with Enter");
    if (OthersMayRead(iniPath))
        warnings.append("Warning: other users can read the settings file " + EscapeForConsole(iniPath.toLocal8Bit())
                        + ": the password stored in it is as good as clear text");
    if (!webWarning.isEmpty())
        warnings.append(webWarning);
    return warnings;
}

void PrintStartWarnings(const QByteArray &password, const QString &iniPath, const QByteArray &webWarning)
{
    for (const QByteArray &warning : StartWarnings(password, iniPath, webWarning)) {
        const QByteArray out = warning + '\n';
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    }
    std::fflush(stderr);
}

HeadlessConsole::HeadlessConsole(ServerCore *core, const HeadlessOutputs &outputs, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_log(new BoundedOutput(outputs.log, kLogBufferBytes, this))
    // Two writers on one stream (2>&1, or the journal's one socket) could cut each other's
    // lines: the errors then go through the log's buffer.
    , m_errors(outputs.errors == outputs.log || BoundedOutput::SameStream(outputs.log, outputs.errors)
                   ? m_log
                   : new BoundedOutput(outputs.errors, kErrorBufferBytes, this))
    , m_status(new ServiceStatus(core, this))
{
    connect(core, &ServerCore::LogAppended, this, &HeadlessConsole::WriteLogLine);
    connect(core, &ServerCore::ErrorRaised, this, &HeadlessConsole::WriteErrorLine);
    connect(core, &ServerCore::Listening, this, &HeadlessConsole::OnListening);
    connect(core, &ServerCore::CannotListen, this, &HeadlessConsole::OnCannotListen);
    connect(core, &ServerCore::PortNotOpened, this,
            [this](const QByteArray &line) { WriteErrorOutput(line, ErrorOutputKind::Warning); });
    // A burst of entries costs one write when the loop is about to wait, and no entry
    // waits longer than the work already queued.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &HeadlessConsole::Flush);
    if (outputs.terminationSignals) {
        auto *signals_ = new TerminationSignals(this);
        connect(signals_, &TerminationSignals::Received, this, &HeadlessConsole::Stop);
    }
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
    WriteErrorOutput(ErrorBoxText(message).toLocal8Bit(), ErrorOutputKind::Fault);
}

void HeadlessConsole::WriteStartWarnings(const QByteArray &password, const QString &iniPath,
                                         const QByteArray &webWarning)
{
    // Escaped already: written as they are.
    for (const QByteArray &warning : StartWarnings(password, iniPath, webWarning)) {
        m_errors->AppendLine(warning);
        m_errors->Flush();
        Q_EMIT ErrorOutputWritten(warning, ErrorOutputKind::Warning);
    }
}

void HeadlessConsole::Flush()
{
    m_log->Flush();
    if (m_errors != m_log)
        m_errors->Flush();
}

void HeadlessConsole::WriteErrorOutput(const QByteArray &line, ErrorOutputKind kind)
{
    m_log->Flush();                 // the entries before it come before it
    const QByteArray escaped = EscapeForConsole(line);
    m_errors->AppendLine(escaped);
    m_errors->Flush();
    Q_EMIT ErrorOutputWritten(escaped, kind);
}

void HeadlessConsole::OnCannotListen(const QByteArray &line)
{
    // A service that never listens is of no use, and systemd should say it failed.
    WriteErrorOutput(line, ErrorOutputKind::Fault);
    m_cannotListen = true;
    QCoreApplication::exit(1);
}

void HeadlessConsole::OnListening()
{
    WriteErrorOutput(m_core->ListeningLine(), ErrorOutputKind::Notice);
    m_status->Ready();
}

void HeadlessConsole::Stop()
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

int RunHeadlessServer(int argc, char **argv, const QString &iniPath, const HeadlessOutputs &outputs,
                      const std::function<void(HeadlessConsole *)> &attach)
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
    HeadlessConsole console(&core, outputs);
    if (attach)
        attach(&console);
    const auto detach = qScopeGuard([&attach] {
        if (attach)
            attach(nullptr);
    });
    try {
        core.LoadSettings(iniPath, qgetenv("HA_DEFAULT_PASSWORD"));
    } catch (const ESettingsError &error) {
        console.WriteErrorLine(QString::fromLocal8Bit(error.what()));
        return 2;
    }
    QByteArray webWarning;
    std::unique_ptr<QObject> web;
    try {
        web = StartWebConsole(&core, &webWarning);
    } catch (const EWebStartError &error) {
        console.WriteErrorLine(QString::fromLocal8Bit(error.what()));
        return 1;
    }
    console.WriteStartWarnings(core.Settings().Password, iniPath, webWarning);
    console.Start();
    return app.exec();
}
