#pragma once

#include <QByteArray>
#include <QList>

// What a Home Assistant hub reads to show the bridge as one device, through its MQTT
// discovery: retained configurations under <prefix>/<component>/<node id>/<object id>/config
// for a sensor of the last controller line (rx), a text entity that sends a line (tx), a
// connectivity binary sensor (status, which is also every entity's availability) and a
// sensor of the serial port (port). The node id is the client id in the characters a hub
// takes there ([A-Za-z0-9_-], any other one becomes '_').
//
// A marker retained on <topic>/discovery names the prefix and the node id the
// configurations went out under. A later start reads it back: when it names other ones (the
// prefix cleared or changed, another client id), the configurations there are removed with
// empty retained messages, so no device is left behind on the hub.
struct RetainedMessage {
    QByteArray topic;
    QByteArray payload;             // empty: removes what the broker retained on topic

    bool operator==(const RetainedMessage &) const = default;
};

class HubDiscovery
{
public:
    // `prefix` empty (or only slashes): nothing announced. `baseTopic` without a trailing
    // slash; `version` is the server's, as the device shows it.
    HubDiscovery(QByteArray prefix, QByteArray baseTopic, const QByteArray &clientId, QByteArray version);

    bool Enabled() const { return !m_prefix.isEmpty(); }
    QByteArray MarkerTopic() const { return m_baseTopic + "/discovery"; }
    // The configurations and the marker that names them; none while off.
    QList<RetainedMessage> Messages() const;
    // What removes the configurations `marker` (read back from MarkerTopic) names, with the
    // marker itself while off; none when it names what is announced now, or is no marker
    // of ours.
    QList<RetainedMessage> Removals(const QByteArray &marker) const;

private:
    QByteArray m_prefix;
    QByteArray m_baseTopic;
    QByteArray m_clientId;
    QByteArray m_nodeId;
    QByteArray m_version;
};
