// What a Home Assistant hub discovers on a real mosquitto broker: four retained
// configurations with the keys the hub's MQTT discovery documents for each kind, again after
// the broker lost them; nothing under the prefix without DISCOVERY; and the configurations
// taken back once a later start no longer announces them there.
#include "client_program.h"
#include "headless_server.h"
#include "mosquitto_broker.h"
#include "pty_pair.h"
#include "wait_for.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

// One message as a subscriber saw it.
struct Seen {
    bool retained = false;
    QByteArray topic;
    QByteArray payload;
};

class MqttDiscovery : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_broker.Start()); }

    QByteArray BrokerName() const { return "127.0.0.1:" + QByteArray::number(m_broker.Port()); }

    // Starts `server` on the broker with `mqtt` beside BROKER, and waits for the connection.
    void Start(HeadlessServer &server, const QByteArray &mqtt)
    {
        server.AppendIni("[MQTT]\r\nBROKER=" + BrokerName() + "\r\n" + mqtt);
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(server.WaitForLine("MQTT connected to " + BrokerName(), 1, 10000))
            << server.OutputLines().join('\n').constData();
    }

    // mosquitto_sub on `filters`, in one subscription, printing "<retain flag> <topic> <payload>".
    std::unique_ptr<ClientProgram> Subscribe(const QStringList &filters) const
    {
        QStringList arguments{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                              QString::number(m_broker.Port()), QStringLiteral("-F"), QStringLiteral("%r %t %p")};
        for (const QString &filter : filters)
            arguments << QStringLiteral("-t") << filter;
        return std::make_unique<ClientProgram>(QStringLiteral("mosquitto_sub"), arguments);
    }

    static QList<Seen> Messages(ClientProgram &sub)
    {
        QList<Seen> seen;
        for (const QByteArray &line : sub.Output().split('\n')) {
            const qsizetype space = line.indexOf(' ', 2);
            if (line.size() < 3 || space < 0)
                continue;
            seen.append({line.startsWith('1'), line.mid(2, space - 2), line.mid(space + 1)});
        }
        return seen;
    }

    // Waits until `sub` has seen `count` messages whose topic starts with `topicStart` and that
    // are empty (`empty`) or not.
    static bool WaitForMessages(ClientProgram &sub, const QByteArray &topicStart, bool empty, int count)
    {
        return WaitFor([&] {
            int found = 0;
            for (const Seen &seen : Messages(sub))
                found += seen.topic.startsWith(topicStart) && seen.payload.isEmpty() == empty;
            return found == count;
        }, 10000);
    }

    MosquittoBroker m_broker;
};

QStringList AvailabilityTopics(const QJsonObject &config)
{
    QStringList topics;
    if (config.contains(QStringLiteral("availability_topic")))
        topics << config.value(QStringLiteral("availability_topic")).toString();
    for (const QJsonValue &entry : config.value(QStringLiteral("availability")).toArray())
        topics << entry.toObject().value(QStringLiteral("topic")).toString();
    return topics;
}

TEST_F(MqttDiscovery, TheHubFindsOneDeviceWithItsFourEntitiesAgainAfterTheBrokerLostThem)
{
    HeadlessServer server{QStringLiteral(HA_SERVERD_EXE)};
    Start(server, "TOPIC=house/bridge/\r\nCLIENT_ID=bridge.1\r\nDISCOVERY=homeassistant\r\n");

    const struct {
        const char *topic;
        const char *topicKey;       // the key of the topic the entity shows or feeds
        const char *entityTopic;
    } entities[] = {
        {"homeassistant/sensor/bridge_1/rx/config", "state_topic", "house/bridge/rx"},
        {"homeassistant/text/bridge_1/tx/config", "command_topic", "house/bridge/tx"},
        {"homeassistant/binary_sensor/bridge_1/status/config", "state_topic", "house/bridge/status"},
        {"homeassistant/sensor/bridge_1/port/config", "state_topic", "house/bridge/port"},
    };
    for (int connects = 1; connects <= 2; ++connects) {
        if (connects == 2) {
            // No persistence: the restarted broker has lost them, and the next connect restores them.
            m_broker.Stop();
            ASSERT_TRUE(m_broker.Start());
            ASSERT_TRUE(server.WaitForLine("MQTT connected to " + BrokerName(), 2, 10000));
        }
        SCOPED_TRACE(connects);
        // A subscriber that came before the server's publishes reached the broker sees them
        // live; what a hub that subscribes later finds is what counts: a fresh one each try.
        std::unique_ptr<ClientProgram> sub;
        ASSERT_TRUE(WaitFor([&] {
            sub = Subscribe({QStringLiteral("homeassistant/#")});
            if (!WaitForMessages(*sub, "homeassistant/", false, 4))
                return false;
            const QList<Seen> seen = Messages(*sub);
            return std::all_of(seen.begin(), seen.end(), [](const Seen &s) { return s.retained; });
        }, 15000)) << (sub ? sub->Output().constData() : "");
        QSet<QString> uniqueIds;
        QJsonObject firstDevice;
        for (const auto &entity : entities) {
            SCOPED_TRACE(entity.topic);
            const QList<Seen> seen = Messages(*sub);
            const auto message = std::find_if(seen.begin(), seen.end(), [&](const Seen &s) { return s.topic == entity.topic; });
            ASSERT_NE(message, seen.end()) << sub->Output().constData();
            EXPECT_TRUE(message->retained);
            QJsonParseError error;
            const QJsonObject config = QJsonDocument::fromJson(message->payload, &error).object();
            ASSERT_EQ(error.error, QJsonParseError::NoError) << message->payload.constData();

            const QJsonValue name = config.value(QStringLiteral("name"));
            EXPECT_TRUE((name.isString() && !name.toString().isEmpty()) || name.isNull()) << "named, or by its device";
            EXPECT_FALSE(config.value(QStringLiteral("unique_id")).toString().isEmpty());
            uniqueIds.insert(config.value(QStringLiteral("unique_id")).toString());
            EXPECT_EQ(AvailabilityTopics(config), QStringList{QStringLiteral("house/bridge/status")});
            EXPECT_EQ(config.value(QStringLiteral("payload_available")).toString(QStringLiteral("online")),
                      QStringLiteral("online"));
            EXPECT_EQ(config.value(QStringLiteral("payload_not_available")).toString(QStringLiteral("offline")),
                      QStringLiteral("offline"));
            EXPECT_EQ(config.value(QString::fromLatin1(entity.topicKey)).toString(), QString::fromLatin1(entity.entityTopic));

            const QJsonObject device = config.value(QStringLiteral("device")).toObject();
            EXPECT_EQ(device.value(QStringLiteral("identifiers")).toArray(), QJsonArray{QStringLiteral("bridge.1")});
            for (const char *key : {"name", "model", "manufacturer"})
                EXPECT_FALSE(device.value(QString::fromLatin1(key)).toString().isEmpty()) << key;
            EXPECT_EQ(device.value(QStringLiteral("sw_version")).toString(), QStringLiteral(HA_VERSION));
            if (firstDevice.isEmpty())
                firstDevice = device;
            EXPECT_EQ(device, firstDevice) << "one device";
            if (message->topic.contains("/binary_sensor/")) {
                EXPECT_EQ(config.value(QStringLiteral("device_class")).toString(), QStringLiteral("connectivity"));
                EXPECT_EQ(config.value(QStringLiteral("payload_on")).toString(), QStringLiteral("online"));
                EXPECT_EQ(config.value(QStringLiteral("payload_off")).toString(), QStringLiteral("offline"));
            }
        }
        EXPECT_EQ(uniqueIds.size(), 4);
    }
}

// Subscribed to everything once the server is up: its retained messages come at once, and
// a controller line it publishes afterwards comes after anything it published at connect.
TEST_F(MqttDiscovery, WithoutDiscoveryNothingIsPublishedForAHub)
{
    PtyPair controller;
    ASSERT_TRUE(controller.IsValid());
    HeadlessServer server{QStringLiteral(HA_SERVERD_EXE), controller.SlavePath()};
    Start(server, {});
    auto sub = Subscribe({QStringLiteral("#")});
    // Retained, or live when this subscriber came before it reached the broker.
    ASSERT_TRUE(sub->WaitForOutput(" ha-server/status online\n"));
    ASSERT_TRUE(controller.WriteAll("mark\r\n"));
    ASSERT_TRUE(sub->WaitForOutput("0 ha-server/rx mark\n")) << sub->Output().constData();
    QSet<QByteArray> topics;
    for (const Seen &seen : Messages(*sub))
        topics.insert(seen.topic);
    EXPECT_EQ(topics, QSet<QByteArray>({"ha-server/status", "ha-server/port", "ha-server/rx"}));
}

// homeassistant, then hub (homeassistant taken back), then none (hub taken back); a late
// subscriber then finds nothing retained for a hub. Its last filter is the retained status,
// whose message the broker sends after those of the filters before it.
TEST_F(MqttDiscovery, AStartTakesBackWhatAnEarlierStartAnnouncedAndItDoesNot)
{
    const QStringList filters{QStringLiteral("homeassistant/#"), QStringLiteral("hub/#"),
                              QStringLiteral("ha-server/discovery"), QStringLiteral("ha-server/status")};
    {
        HeadlessServer server{QStringLiteral(HA_SERVERD_EXE)};
        Start(server, "CLIENT_ID=bridge\r\nDISCOVERY=homeassistant\r\n");
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    auto sub = Subscribe(filters);
    ASSERT_TRUE(WaitForMessages(*sub, "homeassistant/", false, 4)) << sub->Output().constData();
    ASSERT_TRUE(WaitForMessages(*sub, "ha-server/discovery", false, 1)) << "a marker";
    {
        HeadlessServer server{QStringLiteral(HA_SERVERD_EXE)};
        Start(server, "CLIENT_ID=bridge\r\nDISCOVERY=hub\r\n");
        EXPECT_TRUE(WaitForMessages(*sub, "hub/", false, 4)) << sub->Output().constData();
        EXPECT_TRUE(WaitForMessages(*sub, "homeassistant/", true, 4)) << sub->Output().constData();
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    {
        HeadlessServer server{QStringLiteral(HA_SERVERD_EXE)};
        Start(server, "CLIENT_ID=bridge\r\n");
        EXPECT_TRUE(WaitForMessages(*sub, "hub/", true, 4)) << sub->Output().constData();
        EXPECT_TRUE(WaitForMessages(*sub, "ha-server/discovery", true, 1)) << sub->Output().constData();

        auto late = Subscribe(filters);
        ASSERT_TRUE(late->WaitForOutput("1 ha-server/status online\n")) << late->Output().constData();
        EXPECT_EQ(late->Output(), "1 ha-server/status online\n") << "nothing retained for a hub";
    }
}

} // namespace
