// The real programs say once on standard error what the operator should know at start, and
// start as ever: a password that is empty (anyone can log in), a settings file others can
// read (the stored password is as good as clear text).
#include "headless_server.h"
#include "login_steps.h"
#include "loopback_client.h"
#include "qt_printers.h"
#include "wait_for.h"

#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>

namespace {

const QByteArray kEmptyPassword = "Warning: the server password is empty: anyone can log in with Enter";

struct Face
{
    const char *name;
    const char *executable;
    QStringList arguments;
    bool logsToStandardOutput;
};

void PrintTo(const Face &face, std::ostream *out)
{
    *out << face.name;
}

class StartWarnings : public testing::TestWithParam<Face>
{
protected:
    // Starts the program and waits until its listener answers; the client it answered.
    std::unique_ptr<LoopbackClient> StartAndConnect(HeadlessServer &server)
    {
        const Face &face = GetParam();
        if (!server.Start(face.arguments))
            return nullptr;
        if (face.logsToStandardOutput && !server.WaitForLine("Waiting for client..."))
            return nullptr;
        // The window shows its log in itself: there, the listener answering tells the
        // server is up.
        std::unique_ptr<LoopbackClient> client;
        if (!WaitFor([&] {
                client = std::make_unique<LoopbackClient>(server.Port());
                return client->IsConnected();
            }))
            return nullptr;
        return client;
    }

    // Ends the program and checks that standard error held `warning` `count` times and,
    // for the headless faces, nothing else.
    void ExpectWarnings(HeadlessServer &server, const QByteArray &warning, int count)
    {
        // Everything the program said is in the pipe once it has ended.
        server.Stop(SIGTERM);
        const QByteArray errors = server.ErrorsBesideStartNotices();
        if (GetParam().logsToStandardOutput) {
            EXPECT_EQ(errors, count ? warning + '\n' : QByteArray());
        } else {
            // The platform plugin says things of its own there.
            EXPECT_EQ(errors.split('\n').count(warning), count) << errors.toStdString();
        }
    }
};

INSTANTIATE_TEST_SUITE_P(
    Faces, StartWarnings,
    testing::Values(Face{"ha_serverd", HA_SERVERD_EXE, {QStringLiteral("--headless")}, true},
                    Face{"ha_server_headless", HA_SERVER_EXE, {QStringLiteral("--headless")}, true},
                    // Under the offscreen platform the tests run with.
                    Face{"ha_server_window", HA_SERVER_EXE, {}, false}),
    [](const testing::TestParamInfo<Face> &info) { return std::string(info.param.name); });

TEST_P(StartWarnings, AnEmptyPasswordStartsAsEverAndIsWarnedOfOnce)
{
    const struct {
        const char *name;
        QByteArray storedPassword;
        QByteArray answer;
        int warnings;
    } cases[] = {
        // The stored form of the empty password is empty.
        {"PWD empty", "", "", 1},
        {"PWD set", HeadlessServer::Scrambled(kPassword), kPassword, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessServer server(QString::fromLocal8Bit(GetParam().executable));
        server.WriteIni("[SERVER]\r\nPORT=" + QByteArray::number(server.Port()) + "\r\nPWD="
                        + c.storedPassword + "\r\n[SERIAL]\r\nCOM1=/nonexistent/1\r\n"
                        "COM2=/nonexistent/2\r\nCOM3=/nonexistent/3\r\n");
        const std::unique_ptr<LoopbackClient> client = StartAndConnect(server);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->WaitReceived(kWelcomeAndPrompt));
        client->Send(c.answer + "\r\n");
        EXPECT_TRUE(client->WaitReceived(kLoggedIn));
        ExpectWarnings(server, kEmptyPassword, c.warnings);
    }
}

TEST_P(StartWarnings, ASettingsFileOthersCanReadStartsAsEverAndIsWarnedOfOnce)
{
    const struct {
        mode_t mode;
        int warnings;
    } cases[] = {{0644, 1}, {0604, 1}, {0640, 0}, {0600, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        HeadlessServer server(QString::fromLocal8Bit(GetParam().executable));
        ASSERT_EQ(::chmod(QFile::encodeName(server.IniPath()).constData(), c.mode), 0);
        const std::unique_ptr<LoopbackClient> client = StartAndConnect(server);
        ASSERT_TRUE(client);
        EXPECT_TRUE(client->WaitReceived(kWelcomeAndPrompt));
        ExpectWarnings(server, "Warning: other users can read the settings file " + server.IniPath().toLocal8Bit()
                                   + ": the password stored in it is as good as clear text",
                       c.warnings);
    }
}

} // namespace
