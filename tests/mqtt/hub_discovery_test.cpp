// Which marker read back from the broker takes which configurations back. The marker is on
// a topic others may publish to: whatever it says, only our own four configurations under a
// prefix that is a topic are ever removed.
#include "mqtt/hub_discovery.h"

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest picks up this overload to print RetainedMessage values in failure messages.
void PrintTo(const RetainedMessage &message, std::ostream *out)
{
    *out << message.topic.constData() << " '" << message.payload.constData() << "'";
}

namespace {

// The four configurations, each with an empty payload; in MQTT an empty retained message clears
// the topic. The order matters because the lists are compared element by element.
QList<RetainedMessage> Removed(const QByteArray &prefix, const QByteArray &nodeId)
{
    return {
        {prefix + "/sensor/" + nodeId + "/rx/config", {}},
        {prefix + "/text/" + nodeId + "/tx/config", {}},
        {prefix + "/binary_sensor/" + nodeId + "/status/config", {}},
        {prefix + "/sensor/" + nodeId + "/port/config", {}},
    };
}

TEST(HubDiscovery, AMarkerTakesBackWhatItNamesAndNoLongerIsAnnounced)
{
    // The node id "bridge.1" shows up in topics as "bridge_1", and the prefix's trailing slash is
    // dropped.
    const HubDiscovery on("homeassistant/", "house/ha", "bridge.1", "1.0.0");
    // An empty discovery prefix turns announcing off.
    const HubDiscovery off("", "house/ha", "bridge.1", "1.0.0");
    ASSERT_FALSE(on.Messages().isEmpty());
    EXPECT_EQ(on.Messages().first().topic, "homeassistant/sensor/bridge_1/rx/config");
    EXPECT_EQ(on.Messages().last().topic, "house/ha/discovery");
    const QByteArray marker = on.Messages().last().payload;
    EXPECT_TRUE(off.Messages().isEmpty());
    // A prefix made only of slashes is no topic, so nothing is announced.
    EXPECT_TRUE(HubDiscovery("//", "house/ha", "bridge.1", "1.0.0").Messages().isEmpty());

    EXPECT_TRUE(on.Removals(marker).isEmpty()) << "what is announced now";
    const QList<RetainedMessage> markerCleared{{"house/ha/discovery", {}}};
    // The old marker names prefix homeassistant and node bridge_1, so those four configurations
    // go, and the marker itself is cleared.
    EXPECT_EQ(off.Removals(marker), Removed("homeassistant", "bridge_1") + markerCleared);
    EXPECT_EQ(on.Removals(R"({"prefix":"hub","node_id":"bridge_1"})"), Removed("hub", "bridge_1"))
        << "another prefix; the marker is the new one already";
    EXPECT_EQ(on.Removals(R"({"prefix":"homeassistant","node_id":"old-id"})"), Removed("homeassistant", "old-id"))
        << "another client id";

    // Texts that are not JSON, prefixes that are wildcards or empty, and node ids that are empty,
    // missing or hold a slash: none of these takes anything back.
    const QByteArray foreign[] = {
        "homeassistant",
        R"({"prefix":"#","node_id":"bridge_1"})",
        R"({"prefix":"a/+","node_id":"bridge_1"})",
        R"({"prefix":"","node_id":"bridge_1"})",
        R"({"prefix":"homeassistant","node_id":"x/../y"})",
        R"({"prefix":"homeassistant","node_id":""})",
        R"({"prefix":"homeassistant"})",
    };
    for (const QByteArray &text : foreign)
        EXPECT_TRUE(off.Removals(text).isEmpty()) << text.constData();
}

} // namespace
