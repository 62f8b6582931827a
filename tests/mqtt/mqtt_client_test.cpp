// The broker connection against brokers that mosquitto cannot play: one that takes the
// connection and never answers CONNECT, and one that speaks only MQTT 3.1.1.
#include "mqtt/mqtt_client.h"
#include "wait_for.h"

#include <QHash>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Takes connections on a loopback port and notes the protocol level of each CONNECT. It
// answers never, or as a broker of MQTT 3.1.1 does: any other level is refused with return
// code 1 and the connection closed, 3.1.1 is accepted.
class FakeBroker
{
public:
    enum class Answer { Never, As311 };

    explicit FakeBroker(Answer answer) : m_answer(answer)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Read(socket); });
        });
    }

    quint16 Port() const { return m_server.serverPort(); }
    const QList<int> &Levels() const { return m_levels; }

private:
    void Read(QTcpSocket *socket)
    {
        QByteArray &input = m_input[socket];
        input += socket->readAll();
        if (m_answered.contains(socket)) {
            AnswerSubscriptions(socket, input);
            return;
        }
        // CONNECT: 0x10, the remaining length in 1 to 4 bytes, then "\0\4MQTT" and the level.
        qsizetype header = 1;
        while (header < input.size() && header < 5 && (quint8(input[header]) & 0x80))
            ++header;
        const qsizetype level = header + 1 + 6;
        if (input.size() <= level)
            return;
        m_answered.insert(socket);
        m_levels << int(quint8(input[level]));
        if (m_answer == Answer::Never)
            return;
        if (m_levels.last() == 4) {
            socket->write(QByteArray("\x20\x02\x00\x00", 4));
            input.clear();          // what follows the CONNECT is read as packets from here
        } else {
            socket->write(QByteArray("\x20\x02\x00\x01", 4));
            socket->disconnectFromHost();
        }
    }

    // Each whole packet in `input`, taken out: a SUBSCRIBE is granted QoS 1 (a SUBACK with its
    // packet id), anything else is dropped.
    static void AnswerSubscriptions(QTcpSocket *socket, QByteArray &input)
    {
        for (;;) {
            qsizetype length = 0;
            qsizetype at = 1;
            int shift = 0;
            while (at < input.size() && at < 5) {
                length |= qsizetype(quint8(input[at]) & 0x7f) << shift;
                shift += 7;
                if (!(quint8(input[at++]) & 0x80))
                    break;
            }
            if (at >= input.size() || input.size() < at + length)
                return;
            if (quint8(input[0]) == 0x82 && length >= 2)
                socket->write(QByteArray("\x90\x03", 2) + input.mid(at, 2) + QByteArray("\x01", 1));
            input.remove(0, at + length);
        }
    }

    Answer m_answer;
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_input;
    QSet<QTcpSocket *> m_answered;
    QList<int> m_levels;
};

struct Events : MqttEvents {
    void MqttConnected() override { ++connected; }
    void MqttDisconnected(const QByteArray &reason, int retrySeconds) override
    {
        reasons << reason;
        retries << retrySeconds;
    }
    void MqttTx(const QByteArray &, bool) override {}
    void MqttTxDropped(qint64) override {}
    void MqttDiscoveryMarker(const QByteArray &) override {}

    int connected = 0;
    QList<QByteArray> reasons;
    QList<int> retries;
};

std::unique_ptr<MqttClient> Client(quint16 port, Events &events)
{
    MqttClient::Options options;
    options.host = "127.0.0.1";
    options.port = port;
    options.topic = "ha-server";
    options.clientId = "ha-server-test";
    options.connectTimeoutSeconds = 1;
    return std::make_unique<MqttClient>(options, &events);
}

TEST(MqttClient, ABrokerThatNeverAnswersConnectIsAFailedConnectWithItsReason)
{
    FakeBroker broker(FakeBroker::Answer::Never);
    Events events;
    auto client = Client(broker.Port(), events);
    client->Start();
    ASSERT_TRUE(WaitFor([&] { return !events.reasons.isEmpty(); }, 10000));
    EXPECT_EQ(events.reasons.first(), "no answer to CONNECT within 1 s");
    EXPECT_EQ(events.retries.first(), 1);
    EXPECT_EQ(events.connected, 0);
    EXPECT_EQ(broker.Levels().first(), 5) << "MQTT 5 first";
}

TEST(MqttClient, ABrokerOfMqtt311OnlyIsJoinedWith311AtOnce)
{
    auto broker = std::make_unique<FakeBroker>(FakeBroker::Answer::As311);
    Events events;
    auto client = Client(broker->Port(), events);
    client->Start();
    ASSERT_TRUE(WaitFor([&] { return events.connected == 1; }, 10000))
        << events.reasons.join(';').constData();
    EXPECT_EQ(broker->Levels(), QList<int>({5, 4}));
    EXPECT_TRUE(events.reasons.isEmpty()) << "the refused version is no failed connect";
    // Gone before the client closes, so the close does not wait for an acknowledgement.
    broker.reset();
    EXPECT_TRUE(WaitFor([&] { return !events.reasons.isEmpty(); }, 10000));
}

} // namespace
