#include "headless_console.h"

#include "console_text.h"
#include "epoll_event_dispatcher.h"
#include "error_text.h"
#include "server_core.h"
#include "server_settings.h"
#include "termination_signals.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <cstdio>
#include <memory>

namespace {

// Entries collect in standard output's buffer and go out in one write when the event
// loop is about to wait (or when the buffer fills): a burst of lines costs one system
// call, and no line waits longer than the work already queued.
void WriteLogLine(const QByteArray &text)
{
    // Plain text comes back from EscapeForConsole shared, not copied; the line end goes
    // straight into the buffer rather than into a copy of the entry.
    const QByteArray out = EscapeForConsole(text);
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fputc('\n', stdout);
}

void FlushLog()
{
    std::fflush(stdout);
}

} // namespace

void PrintErrorLine(const QString &message)
{
    FlushLog();
    const QByteArray out = EscapeForConsole(ErrorBoxText(message).toLocal8Bit()) + '\n';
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

HeadlessConsole::HeadlessConsole(ServerCore *core, QObject *parent)
    : QObject(parent)
    , m_core(core)
{
    connect(core, &ServerCore::LogAppended, this, &WriteLogLine);
    connect(core, &ServerCore::ErrorRaised, this, &PrintErrorLine);
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &FlushLog);
    auto *signals_ = new TerminationSignals(this);
    connect(signals_, &TerminationSignals::Received, this, &HeadlessConsole::OnTerminationSignal);
}

HeadlessConsole::~HeadlessConsole()
{
    FlushLog();
}

void HeadlessConsole::Start()
{
    m_core->Start();
}

void HeadlessConsole::OnTerminationSignal()
{
    try {
        m_core->SaveSettings();
    } catch (const std::exception &error) {
        PrintErrorLine(QString::fromLocal8Bit(error.what()));
        QCoreApplication::exit(1);
        return;
    }
    QCoreApplication::exit(0);
}

int RunHeadlessServer(int argc, char **argv)
{
    // An epoll loop rather than GLib's or Qt's poll loop: GLib wakes its loop with a write
    // for every descriptor watch added or removed and adds its locking to every wake-up,
    // and a poll loop walks every descriptor on every pass. Nothing headless needs either.
    // Should the system refuse the epoll descriptors, Qt's poll loop stands in.
    qputenv("QT_NO_GLIB", "1");
    if (std::unique_ptr<EpollEventDispatcher> dispatcher = EpollEventDispatcher::Create())
        QCoreApplication::setEventDispatcher(dispatcher.release());
    QCoreApplication app(argc, argv);
    ServerCore core;
    try {
        core.LoadSettings(IniPathBeside(QCoreApplication::applicationFilePath()),
                          qgetenv("HA_DEFAULT_PASSWORD"));
    } catch (const ESettingsError &error) {
        PrintErrorLine(QString::fromLocal8Bit(error.what()));
        return 2;
    }
    WarnIfPasswordEmpty(core.Settings().Password);
    HeadlessConsole console(&core);
    console.Start();
    return app.exec();
}
