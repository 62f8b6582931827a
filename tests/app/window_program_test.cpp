// The window program ended by the system: SIGTERM, SIGINT and SIGHUP save the settings and
// end it as they end the headless faces, and the serial port it held is left as it found it.
#include "headless_server.h"
#include "port_blocker.h"
#include "login_steps.h"
#include "loopback_client.h"
#include "pty_pair.h"
#include "wait_for.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray FileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Starts the window program (offscreen, as the tests run) on `server`'s folder and waits
// until its listener greets a client: by then the window has shown and opened COM1.
bool StartWindow(HeadlessServer &server)
{
    if (!server.Start({}))
        return false;
    std::unique_ptr<LoopbackClient> client;
    return WaitFor([&] {
               client = std::make_unique<LoopbackClient>(server.Port());
               return client->IsConnected();
           })
        && client->WaitReceived(kWelcomeAndPrompt);
}

TEST(WindowProgram, TerminationSignalsSaveTheSettingsAndEndWithZero)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        PtyPair com1;
        HeadlessServer server(QStringLiteral(HA_SERVER_EXE), com1.SlavePath());
        ASSERT_FALSE(FileBytes(server.IniPath()).contains("[SMTP]"));
        ASSERT_TRUE(StartWindow(server));
        if (::geteuid() == 0) {
            ASSERT_EQ(com1.SlaveExclusiveMode(), 1) << "COM1 is open";
        }

        EXPECT_EQ(server.Stop(signal), 0);
        EXPECT_EQ(server.Process().exitStatus(), QProcess::NormalExit);
        const QByteArray saved = FileBytes(server.IniPath());
        EXPECT_TRUE(saved.startsWith("[SERVER]\r\nPORT=" + QByteArray::number(server.Port())
                                     + "\r\nPWD=" + HeadlessServer::Scrambled(kPassword) + "\r\n"));
        EXPECT_TRUE(saved.contains("\r\n[SMTP]\r\nSERVER=\r\nMAILTO=\r\nKEYWORD=\r\n")) << saved.constData();
        if (::geteuid() == 0) {
            EXPECT_EQ(com1.SlaveExclusiveMode(), 0) << "the port was left in exclusive mode";
        }
    }
}

TEST(WindowProgram, AFailedSaveAtSigtermIsSaidAndEndsWithOne)
{
    HeadlessServer server(QStringLiteral(HA_SERVER_EXE));
    const QByteArray before = FileBytes(server.IniPath());
    ASSERT_TRUE(StartWindow(server));
    ASSERT_TRUE(QFile::setPermissions(server.IniPath(), QFile::ReadOwner));
    // No box waits for an operator who is gone: the program ends.
    EXPECT_EQ(server.Stop(SIGTERM), 1);
    EXPECT_EQ(server.Process().state(), QProcess::NotRunning);
    const QList<QByteArray> errors = server.Process().readAllStandardError().split('\n');
    EXPECT_TRUE(errors.contains("Unable to write to " + server.IniPath().toLocal8Bit() + "."));
    EXPECT_EQ(FileBytes(server.IniPath()), before);
}

// The window goes on when its port is taken (Setup can pick another), and says on standard
// error where it could not listen, beside the box.
TEST(WindowProgram, APortInUseIsNamedOnStandardErrorAndTheWindowGoesOn)
{
    HeadlessServer server(QStringLiteral(HA_SERVER_EXE));
    const PortBlocker blocker(server.Port());
    ASSERT_TRUE(blocker.IsListening());
    ASSERT_TRUE(server.Start({}));
    const QByteArray line = "cannot listen on [::]:" + QByteArray::number(server.Port()) + ": " + std::strerror(EADDRINUSE);
    QByteArray errors;
    EXPECT_TRUE(WaitFor([&] {
        errors += server.Process().readAllStandardError();
        return errors.split('\n').contains(line);
    })) << errors.constData();
    EXPECT_EQ(server.Process().state(), QProcess::Running);
    server.Stop(SIGTERM);
}

} // namespace
