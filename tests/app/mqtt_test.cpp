// The controller on a real mosquitto broker: controller lines on rx, tx lines to the
// controller (retained ones, and ones too large for the packet size the broker is told),
// the retained status and port, reconnects, a broker that is missing, refuses the password
// or speaks TLS. Clients are mosquitto_sub and mosquitto_pub.
#include "client_program.h"
#include "headless_server.h"
#include "login_steps.h"
#include "mosquitto_broker.h"
#include "process_figures.h"
#include "pty_pair.h"
#include "test_pki.h"
#include "wait_for.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>

namespace {

class Mqtt : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_controller.IsValid()); }

    QByteArray BrokerName() const { return "127.0.0.1:" + QByteArray::number(m_broker.Port()); }

    // Starts the server on the broker; waits for the connection unless told not to.
    void StartServer(const QByteArray &extra = {}, bool waitConnected = true)
    {
        m_server.AppendIni("[MQTT]\r\nBROKER=" + BrokerName() + "\r\n" + extra);
        ASSERT_TRUE(m_server.Start());
        ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."))
            << m_server.Process().readAllStandardError().constData();
        if (waitConnected) {
            ASSERT_TRUE(m_server.WaitForLine("MQTT connected to " + BrokerName()))
                << m_server.OutputLines().join('\n').constData();
        }
    }

    // mosquitto_sub on every topic of the server, printing "topic payload" lines.
    std::unique_ptr<ClientProgram> Subscribe(const QStringList &more = {}) const
    {
        auto sub = std::make_unique<ClientProgram>(
            QStringLiteral("mosquitto_sub"),
            QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                        QString::number(m_broker.Port()), QStringLiteral("-v"), QStringLiteral("-t"),
                        QStringLiteral("ha-server/#")}
                + more);
        return sub;
    }

    bool Publish(const QByteArray &topic, const QByteArray &payload) const
    {
        return MosquittoPublish(m_broker, {QStringLiteral("-t"), QString::fromLatin1(topic), QStringLiteral("-m"),
                                           QString::fromLatin1(payload)});
    }

    bool Logged(const QByteArray &line, int count = 1) { return m_server.WaitForLine(line, count, 10000); }

    PtyPair m_controller;
    MosquittoBroker m_broker;
    HeadlessServer m_server{QStringLiteral(HA_SERVERD_EXE), m_controller.SlavePath()};
};

TEST_F(Mqtt, ControllerLinesGoToRxAndTxLinesToTheController)
{
    ASSERT_TRUE(m_broker.Start());
    // A retained command, which the broker would hand out again at every reconnect.
    ASSERT_TRUE(MosquittoPublish(m_broker, {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("ha-server/tx"),
                                            QStringLiteral("-m"), QStringLiteral("lights off")}));
    StartServer();
    EXPECT_TRUE(Logged("MQTT tx refused: a retained message is not a line for the controller"));
    auto sub = Subscribe();
    ASSERT_TRUE(sub->WaitForOutput("ha-server/status online\n"));

    // Pieces that fall into different 50 ms reads of the port.
    for (const QByteArray &piece : {QByteArray("temp 2"), QByteArray("1\r\nhum"), QByteArray("id 40\r\n\r\npartial")}) {
        ASSERT_TRUE(m_controller.WriteAll(piece));
        QTest::qWait(120);
    }
    ASSERT_TRUE(sub->WaitForOutput("ha-server/rx partial\n")) << sub->Output().constData();
    EXPECT_TRUE(sub->Output().endsWith("ha-server/rx temp 21\nha-server/rx humid 40\nha-server/rx partial\n"))
        << sub->Output().constData();

    ASSERT_TRUE(Publish("ha-server/tx", "lights on"));
    EXPECT_EQ(m_controller.ReadExactly(11), "lights on\n\r");
    EXPECT_TRUE(Logged("Received from MQTT : 'lights on'"));
    ASSERT_TRUE(Publish("ha-server/tx", "help"));
    EXPECT_EQ(m_controller.ReadExactly(6), "help\n\r") << "never a server command";

    ASSERT_TRUE(Publish("ha-server/tx", "two\r\nlines"));
    EXPECT_TRUE(Logged("MQTT tx refused: the line holds CR or LF"));
    ASSERT_TRUE(Publish("ha-server/tx", "next"));
    EXPECT_EQ(m_controller.ReadExactly(6), "next\n\r") << "nothing of the refused line";
}

// A retained tx published while the server is connected comes as a live message and is
// written; the empty retained message that clears it again is no line at all.
TEST_F(Mqtt, ARetainedTxWhileConnectedIsWrittenAndItsClearingIsNoLine)
{
    ASSERT_TRUE(m_broker.Start());
    StartServer();
    ASSERT_TRUE(MosquittoPublish(m_broker, {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("ha-server/tx"),
                                            QStringLiteral("-m"), QStringLiteral("lights off")}));
    EXPECT_EQ(m_controller.ReadExactly(12), "lights off\n\r");
    ASSERT_TRUE(MosquittoPublish(m_broker, {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("ha-server/tx"),
                                            QStringLiteral("-n")}));
    ASSERT_TRUE(Publish("ha-server/tx", "next"));
    EXPECT_EQ(m_controller.ReadExactly(6), "next\n\r") << "nothing written for the empty message";
    ASSERT_TRUE(Logged("Received from MQTT : 'next'"));
    QList<QByteArray> mqttLines = m_server.OutputLines();
    mqttLines.removeIf([](const QByteArray &line) { return !line.contains("MQTT"); });
    EXPECT_EQ(mqttLines, QList<QByteArray>({"MQTT connected to " + BrokerName(), "Received from MQTT : 'lights off'",
                                            "Received from MQTT : 'next'"}));
}

// A publisher that floods tx with long lines of non-ASCII bytes, faster than the controller
// takes them: each line is logged cut, the TCP port answers meanwhile, and memory stays
// small (the hand-over's own bound: MqttClient's test).
TEST_F(Mqtt, ATxFloodIsBoundedAndHoldsNothingElseUp)
{
    ASSERT_TRUE(m_broker.Start());
    StartServer();
    QTemporaryDir folder;
    QFile lines(folder.filePath(QStringLiteral("flood")));
    ASSERT_TRUE(lines.open(QIODevice::WriteOnly));
    const QByteArray line = QByteArray("\xc3\xa9").repeated(30000) + "\n";
    for (int i = 0; i < 1500; ++i)
        lines.write(line);
    lines.close();
    QProcess publisher;
    StartPublishingLines(publisher, m_broker, QStringLiteral("ha-server/tx"), lines.fileName());
    const QByteArray logged = "Received from MQTT : '" + line.first(256) + "... (60000 bytes)'";
    ASSERT_TRUE(Logged(logged));
    auto client = LogIn(m_server.Port());
    client->Send("com?\r\n");
    EXPECT_TRUE(client->WaitReceived(kLoggedIn + "Current Port1\n\r", 2000)) << "the TCP port answers during the flood";
    ASSERT_TRUE(publisher.waitForFinished(60000));
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(PeakResidentKiB(m_server.Pid()), 64 * 1024) << "KiB at most resident";
    }
}

// The broker is told how large a packet the server takes, derived from LINE_MAX: a message
// far past it is dropped by the broker and never reaches the server, while one just past
// the line still does (and is refused there) and the longest line is written.
TEST_F(Mqtt, ATxMessageFarLongerThanALineNeverLeavesTheBroker)
{
    ASSERT_TRUE(m_broker.Start());
    m_server.AppendIni("[LIMITS]\r\nLINE_MAX=1024\r\n");
    StartServer();
    const QByteArray refused = "MQTT tx refused: the line is longer than 1022 bytes";
    ASSERT_TRUE(Publish("ha-server/tx", QByteArray(1023, 'a')));
    EXPECT_TRUE(Logged(refused)) << "within the packet size: reaches the server";
    ASSERT_TRUE(Publish("ha-server/tx", QByteArray(1022, 'b')));
    EXPECT_EQ(m_controller.ReadExactly(1024), QByteArray(1022, 'b') + "\n\r");
    ASSERT_TRUE(Publish("ha-server/tx", QByteArray(64 * 1024, 'c')));
    ASSERT_TRUE(Publish("ha-server/tx", "next"));
    EXPECT_EQ(m_controller.ReadExactly(6), "next\n\r");
    ASSERT_TRUE(Logged("Received from MQTT : 'next'"));
    EXPECT_EQ(m_server.OutputLines().count(refused), 1) << "the large one never arrived";
}

TEST_F(Mqtt, RetainedStatusAndPortFollowTheServerAndThePort)
{
    ASSERT_TRUE(m_broker.Start());
    StartServer();
    auto sub = Subscribe();
    ASSERT_TRUE(sub->WaitForOutput("ha-server/status online\n")) << sub->Output().constData();
    ASSERT_TRUE(sub->WaitForOutput("ha-server/port COM1\n")) << sub->Output().constData();

    auto client = LogIn(m_server.Port());
    client->Send("close\r\n");
    EXPECT_TRUE(sub->WaitForOutput("ha-server/port COM1\nha-server/port closed\n")) << sub->Output().constData();
    client->Send("com1\r\n");
    EXPECT_TRUE(sub->WaitForOutput("ha-server/port closed\nha-server/port COM1\n")) << sub->Output().constData();

    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    EXPECT_TRUE(sub->WaitForOutput("ha-server/status offline\n")) << "published at a normal close";

    // The last will, when the server dies without a word.
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(sub->WaitForOutput("ha-server/status offline\nha-server/status online\n"));
    m_server.Stop(SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return sub->Output().count("ha-server/status offline\n") == 2; }, 10000))
        << sub->Output().constData();
    auto late = Subscribe();
    EXPECT_TRUE(late->WaitForOutput("ha-server/status offline\n")) << "retained";
}

TEST_F(Mqtt, ABrokerThatComesBackIsJoinedAgainWithOneSubscription)
{
    ASSERT_TRUE(m_broker.Start());
    StartServer();
    m_broker.Stop();
    EXPECT_TRUE(WaitFor([&] {
        for (const QByteArray &line : m_server.OutputLines()) {
            if (line.startsWith("MQTT broker " + BrokerName() + " not connected: ") && line.endsWith("; trying again in 1 s"))
                return true;
        }
        return false;
    }, 10000)) << m_server.OutputLines().join('\n').constData();
    ASSERT_TRUE(m_broker.Start());
    ASSERT_TRUE(Logged("MQTT connected to " + BrokerName(), 2)) << m_server.OutputLines().join('\n').constData();

    auto sub = Subscribe();
    EXPECT_TRUE(sub->WaitForOutput("ha-server/status online\n")) << "restored on the new broker";
    EXPECT_TRUE(sub->WaitForOutput("ha-server/port COM1\n"));
    ASSERT_TRUE(Publish("ha-server/tx", "once"));
    ASSERT_TRUE(Publish("ha-server/tx", "mark"));
    EXPECT_EQ(m_controller.ReadExactly(12), "once\n\rmark\n\r") << "each message written once";
}

TEST_F(Mqtt, WithoutABrokerTheTcpSideWorksAndItKeepsTrying)
{
    // No broker at all.
    StartServer({}, false);
    EXPECT_TRUE(Logged("MQTT broker " + BrokerName() + " not connected: Connection refused; trying again in 1 s"));
    EXPECT_TRUE(Logged("MQTT broker " + BrokerName() + " not connected: Connection refused; trying again in 2 s"));
    {
        auto client = LogIn(m_server.Port());
        client->Send("to the controller\r\n");
        EXPECT_EQ(m_controller.ReadExactly(19), "to the controller\n\r");
    }
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
}

TEST_F(Mqtt, AWrongPasswordIsLoggedAndTriedAgainLater)
{
    MosquittoBroker broker("password_file {folder}/passwords\n");
    QProcess passwd;
    passwd.setWorkingDirectory(broker.Folder());
    passwd.start(QStringLiteral("mosquitto_passwd"),
                 {QStringLiteral("-b"), QStringLiteral("-c"), QStringLiteral("passwords"), QStringLiteral("ha"),
                  QStringLiteral("right")});
    ASSERT_TRUE(passwd.waitForFinished() && passwd.exitCode() == 0) << passwd.readAllStandardError().constData();
    ASSERT_TRUE(broker.Start()) << broker.Log().constData();

    QFile secret(QFileInfo(m_server.IniPath()).dir().filePath(QStringLiteral("mqtt.pw")));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("wrong\n");
    secret.close();
    m_server.AppendIni("[MQTT]\r\nBROKER=127.0.0.1:" + QByteArray::number(broker.Port())
                       + "\r\nUSER=ha\r\nPASSWORD_FILE=mqtt.pw\r\n");
    ASSERT_TRUE(m_server.Start());
    const QByteArray refused = "MQTT broker 127.0.0.1:" + QByteArray::number(broker.Port())
        + " not connected: Connection Refused: not authorised; trying again in ";
    EXPECT_TRUE(Logged(refused + "1 s")) << m_server.OutputLines().join('\n').constData();
    EXPECT_TRUE(Logged(refused + "2 s")) << m_server.OutputLines().join('\n').constData();
    auto client = LogIn(m_server.Port());
    EXPECT_EQ(client->Received(), kLoggedIn) << "nothing else harmed";
}

TEST_F(Mqtt, TlsToTheBrokerIsCheckedAgainstTheAuthority)
{
    const TestPki &pki = TestPki::Shared();
    ASSERT_TRUE(pki.IsValid());
    MosquittoBroker broker("cafile " + pki.Path("ca.pem").toLocal8Bit() + "\ncertfile "
                           + pki.Path("server.pem").toLocal8Bit() + "\nkeyfile " + pki.Path("server.key").toLocal8Bit()
                           + "\n");
    ASSERT_TRUE(broker.Start()) << broker.Log().constData();
    const QByteArray name = "127.0.0.1:" + QByteArray::number(broker.Port());
    {
        HeadlessServer server(QStringLiteral(HA_SERVERD_EXE));
        server.AppendIni("[MQTT]\r\nBROKER=" + name + "\r\nCA_FILE=" + pki.Path("ca.pem").toLocal8Bit() + "\r\n");
        ASSERT_TRUE(server.Start());
        EXPECT_TRUE(server.WaitForLine("MQTT connected to " + name, 1, 10000)) << server.OutputLines().join('\n').constData();
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    {
        HeadlessServer server(QStringLiteral(HA_SERVERD_EXE));
        server.AppendIni("[MQTT]\r\nBROKER=" + name + "\r\nCA_FILE=" + pki.Path("stranger.pem").toLocal8Bit() + "\r\n");
        ASSERT_TRUE(server.Start());
        EXPECT_TRUE(WaitFor([&] {
            for (const QByteArray &line : server.OutputLines()) {
                if (line.startsWith("MQTT broker " + name + " not connected: "))
                    return true;
            }
            return false;
        }, 10000)) << "a broker the authority did not sign is not joined";
        EXPECT_FALSE(server.OutputLines().contains("MQTT connected to " + name));
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
}

TEST_F(Mqtt, UnreadableBrokerFilesStopTheStart)
{
    QTemporaryDir folder;
    const QByteArray fifo = QFile::encodeName(folder.filePath(QStringLiteral("fifo")));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    const struct {
        QByteArray lines;
        QByteArray error;
    } cases[] = {
        {"USER=ha\r\nPASSWORD_FILE=" + fifo, "[MQTT] PASSWORD_FILE=" + fifo + ": cannot read it: not a regular file"},
        {"CA_FILE=/dev/urandom", "[MQTT] CA_FILE=/dev/urandom: cannot read it: not a regular file"},
        {"USER=ha\r\nPASSWORD_FILE=/nonexistent/pw", "[MQTT] PASSWORD_FILE=/nonexistent/pw: cannot read it: No such file or directory"},
        {"CA_FILE=/nonexistent/ca.pem", "[MQTT] CA_FILE=/nonexistent/ca.pem: cannot read it: No such file or directory"},
    };
    for (const auto &c : cases) {
        HeadlessServer server(QStringLiteral(HA_SERVERD_EXE));
        server.AppendIni("[MQTT]\r\nBROKER=127.0.0.1\r\n" + c.lines + "\r\n");
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(server.Process().waitForFinished(5000));
        EXPECT_EQ(server.Process().exitCode(), 2);
        const QByteArray error = server.ErrorsBesideStartNotices();
        EXPECT_EQ(error, server.IniPath().toLocal8Bit() + ": " + c.error + ".\n");
    }
}

// The controller hangs up and comes back at the same path (a link, as /dev/serial/by-id
// names are): `port` says lost meanwhile and COM1 again once the server has reopened it,
// and a tx line then reaches the new device.
TEST(MqttPort, IsLostWhileTheControllerIsGone)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("controller"));
    auto controller = std::make_unique<PtyPair>();
    ASSERT_TRUE(PointLinkAt(path, *controller));
    MosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    const QByteArray brokerName = "127.0.0.1:" + QByteArray::number(broker.Port());
    HeadlessServer server{QStringLiteral(HA_SERVERD_EXE), path};
    server.AppendIni("[MQTT]\r\nBROKER=" + brokerName + "\r\n");
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLine("MQTT connected to " + brokerName, 1, 10000));
    ClientProgram sub(QStringLiteral("mosquitto_sub"),
                      {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                       QString::number(broker.Port()), QStringLiteral("-v"), QStringLiteral("-t"),
                       QStringLiteral("ha-server/port")});
    ASSERT_TRUE(sub.WaitForOutput("ha-server/port COM1\n"));

    controller.reset();
    ASSERT_TRUE(server.WaitForLine("Port lost on Com1: the device hung up"));
    ASSERT_TRUE(sub.WaitForOutput("ha-server/port COM1\nha-server/port lost\n")) << sub.Output().constData();

    controller = std::make_unique<PtyPair>();
    ASSERT_TRUE(PointLinkAt(path, *controller));
    ASSERT_TRUE(server.WaitForLine("Port Open on Com1", 2));
    ASSERT_TRUE(sub.WaitForOutput("ha-server/port COM1\nha-server/port lost\nha-server/port COM1\n"))
        << sub.Output().constData();
    ASSERT_TRUE(MosquittoPublish(broker, {QStringLiteral("-t"), QStringLiteral("ha-server/tx"), QStringLiteral("-m"),
                                          QStringLiteral("back")}));
    EXPECT_EQ(controller->ReadExactly(6), "back\n\r");
}

} // namespace
