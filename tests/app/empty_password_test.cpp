// The real programs with an empty password: they start as with any other, and say once on
// standard error that anyone can log in.
#include "headless_server.h"
#include "login_steps.h"
#include "loopback_client.h"
#include "qt_printers.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

const QByteArray kWarning = "Warning: the server password is empty: anyone can log in with Enter";

struct Face
{
    const char *name;
    const char *executable;
    QStringList arguments;
    bool logsToStandardOutput;
};

class EmptyPassword : public testing::TestWithParam<Face>
{
};

INSTANTIATE_TEST_SUITE_P(
    Faces, EmptyPassword,
    testing::Values(Face{"ha_serverd", HA_SERVERD_EXE, {QStringLiteral("--headless")}, true},
                    Face{"ha_server_headless", HA_SERVER_EXE, {QStringLiteral("--headless")}, true},
                    // Under the offscreen platform the tests run with.
                    Face{"ha_server_window", HA_SERVER_EXE, {}, false}),
    [](const testing::TestParamInfo<Face> &info) { return std::string(info.param.name); });

TEST_P(EmptyPassword, TheServerStartsAsEverAndWarnsOnceOnStandardError)
{
    const Face &face = GetParam();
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
        HeadlessServer server(QString::fromLocal8Bit(face.executable));
        server.WriteIni("[SERVER]\r\nPORT=" + QByteArray::number(server.Port()) + "\r\nPWD="
                        + c.storedPassword + "\r\n[SERIAL]\r\nCOM1=/nonexistent/1\r\n"
                        "COM2=/nonexistent/2\r\nCOM3=/nonexistent/3\r\n");
        ASSERT_TRUE(server.Start(face.arguments));
        if (face.logsToStandardOutput) {
            ASSERT_TRUE(server.WaitForLine("Waiting for client..."));
        }
        // The window shows its log in itself: there, the listener answering tells the
        // server is up.
        std::unique_ptr<LoopbackClient> client;
        ASSERT_TRUE(WaitFor([&] {
            client = std::make_unique<LoopbackClient>(server.Port());
            return client->IsConnected();
        }));
        ASSERT_TRUE(client->WaitReceived(kWelcomeAndPrompt));
        client->Send(c.answer + "\r\n");
        EXPECT_TRUE(client->WaitReceived(kLoggedIn));

        // Everything the program said is in the pipe once it has ended; the window program
        // simply dies of the signal.
        server.Stop(SIGTERM);
        const QByteArray errors = server.Process().readAllStandardError();
        if (face.logsToStandardOutput) {
            EXPECT_EQ(errors, c.warnings ? kWarning + '\n' : QByteArray());
        } else {
            // The platform plugin says things of its own there.
            EXPECT_EQ(errors.split('\n').count(kWarning), c.warnings) << errors.toStdString();
        }
    }
}

} // namespace
