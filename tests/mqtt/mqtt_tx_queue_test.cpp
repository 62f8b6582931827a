// The hand-over of tx messages from the client's thread to its owner's, against a real
// broker: bounded in bytes while the owner's loop does not turn.
#include "mqtt/mqtt_client.h"
#include "mosquitto_broker.h"
#include "wait_for.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

struct TxEvents : MqttEvents {
    void MqttConnected() override { ++connected; }
    void MqttDisconnected(const QByteArray &reason, int) override { reasons << reason; }
    void MqttTx(const QByteArray &payload, bool) override { tx << payload.size(); }
    void MqttTxDropped(qint64 count) override { dropped += count; }
    void MqttDiscoveryMarker(const QByteArray &) override {}

    int connected = 0;
    QList<QByteArray> reasons;
    QList<qsizetype> tx;
    qint64 dropped = 0;
};

// While the owner's loop does not turn, what waits for it of tx stays within its bound in
// bytes and the rest is counted; once it turns, everything kept is handed over and the
// dropped ones are told.
TEST(MqttClient, TxMessagesFasterThanTheOwnerTakesThemAreBoundedAndCounted)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TxEvents events;
    MqttClient::Options options;
    options.host = "127.0.0.1";
    options.port = broker.Port();
    options.topic = "ha-server";
    options.clientId = "ha-server-test";
    auto client = std::make_unique<MqttClient>(options, &events);
    client->Start();
    ASSERT_TRUE(WaitFor([&] { return events.connected == 1; }, 10000)) << events.reasons.join(';').constData();

    constexpr int kMessages = 100;
    QTemporaryDir folder;
    QFile lines(folder.filePath(QStringLiteral("lines")));
    ASSERT_TRUE(lines.open(QIODevice::WriteOnly));
    for (int i = 0; i < kMessages; ++i)
        lines.write(QByteArray(100000, 'a' + i % 26) + "\n");
    lines.close();
    QProcess publisher;
    StartPublishingLines(publisher, broker, QStringLiteral("ha-server/tx"), lines.fileName());
    ASSERT_TRUE(publisher.waitForFinished(30000));
    // Not a turn of this thread's loop meanwhile: the client's thread alone takes them.
    QElapsedTimer clock;
    clock.start();
    while (client->Tx().arrived < kMessages && clock.elapsed() < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const MqttClient::TxFigures before = client->Tx();
    ASSERT_EQ(before.arrived, kMessages);
    EXPECT_LE(before.waitingBytes, 4 * 1024 * 1024);
    EXPECT_GT(before.dropped, 0);

    ASSERT_TRUE(WaitFor([&] { return events.tx.size() + events.dropped == kMessages; }));
    EXPECT_EQ(events.dropped, before.dropped);
    EXPECT_EQ(events.tx.size() * 100000, before.waitingBytes);
    EXPECT_EQ(client->Tx().waitingBytes, 0);
}

} // namespace
