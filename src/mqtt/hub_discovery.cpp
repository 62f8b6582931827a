#include "mqtt/hub_discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Each entity: its kind, its object id (also the subtopic it shows or feeds) and the keys
// of its own, beside those every entity has.
struct Entity {
    const char *component;
    const char *objectId;
    QJsonObject keys;
};

QList<Entity> Entities(const QString &baseTopic)
{
    const QString online = u"online"_s;
    const QString offline = u"offline"_s;
    const QString diagnostic = u"diagnostic"_s;
    return {
        {"sensor", "rx", {{u"name"_s, u"Last line"_s}, {u"state_topic"_s, baseTopic + u"/rx"_s},
                          {u"icon"_s, u"mdi:console-line"_s}}},
        {"text", "tx", {{u"name"_s, u"Send line"_s}, {u"command_topic"_s, baseTopic + u"/tx"_s},
                        {u"icon"_s, u"mdi:console"_s}}},
        {"binary_sensor", "status", {{u"name"_s, u"Connection"_s}, {u"state_topic"_s, baseTopic + u"/status"_s},
                                     {u"device_class"_s, u"connectivity"_s}, {u"payload_on"_s, online},
                                     {u"payload_off"_s, offline}, {u"entity_category"_s, diagnostic}}},
        {"sensor", "port", {{u"name"_s, u"Serial port"_s}, {u"state_topic"_s, baseTopic + u"/port"_s},
                            {u"icon"_s, u"mdi:serial-port"_s}, {u"entity_category"_s, diagnostic}}},
    };
}

bool IsNodeIdCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

QByteArray NodeIdOf(QByteArray clientId)
{
    for (char &c : clientId) {
        if (!IsNodeIdCharacter(c))
            c = '_';
    }
    return clientId;
}

bool IsNodeId(const QByteArray &text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), IsNodeIdCharacter);
}

bool IsPrefix(const QByteArray &text)
{
    return !text.isEmpty() && !text.contains('+') && !text.contains('#') && !text.contains('\0');
}

QString Text(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

QByteArray ConfigTopic(const QByteArray &prefix, const QByteArray &nodeId, const Entity &entity)
{
    return prefix + "/" + entity.component + "/" + nodeId + "/" + entity.objectId + "/config";
}

QByteArray MarkerPayload(const QByteArray &prefix, const QByteArray &nodeId)
{
    return QJsonDocument(QJsonObject{{u"prefix"_s, Text(prefix)}, {u"node_id"_s, Text(nodeId)}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

HubDiscovery::HubDiscovery(QByteArray prefix, QByteArray baseTopic, const QByteArray &clientId, QByteArray version)
    : m_prefix(std::move(prefix))
    , m_baseTopic(std::move(baseTopic))
    , m_clientId(clientId)
    , m_nodeId(NodeIdOf(clientId))
    , m_version(std::move(version))
{
    while (m_prefix.endsWith('/'))
        m_prefix.chop(1);
}

QList<RetainedMessage> HubDiscovery::Messages() const
{
    if (!Enabled())
        return {};
    const QString status = Text(m_baseTopic + "/status");
    const QJsonObject device{
        {u"identifiers"_s, QJsonArray{Text(m_clientId)}},
        {u"name"_s, u"Home Automation Server"_s},
        {u"model"_s, u"TCP and MQTT to serial bridge"_s},
        {u"manufacturer"_s, u"ha-server"_s},
        {u"sw_version"_s, Text(m_version)},
    };
    const QJsonObject origin{{u"name"_s, u"ha-server"_s}, {u"sw_version"_s, Text(m_version)}};

    QList<RetainedMessage> messages;
    for (const Entity &entity : Entities(Text(m_baseTopic))) {
        QJsonObject config = entity.keys;
        config.insert(u"unique_id"_s, Text(m_nodeId + "_" + entity.objectId));
        config.insert(u"availability_topic"_s, status);
        config.insert(u"payload_available"_s, u"online"_s);
        config.insert(u"payload_not_available"_s, u"offline"_s);
        config.insert(u"device"_s, device);
        config.insert(u"origin"_s, origin);
        messages.append({ConfigTopic(m_prefix, m_nodeId, entity),
                         QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }
    messages.append({MarkerTopic(), MarkerPayload(m_prefix, m_nodeId)});
    return messages;
}

QList<RetainedMessage> HubDiscovery::Removals(const QByteArray &marker) const
{
    const QJsonObject named = QJsonDocument::fromJson(marker).object();
    const QByteArray prefix = named.value(u"prefix"_s).toString().toUtf8();
    const QByteArray nodeId = named.value(u"node_id"_s).toString().toUtf8();
    // Anyone who may publish there could write a marker: it only ever names our own four
    // configurations, under a prefix that is a topic.
    if (!IsPrefix(prefix) || !IsNodeId(nodeId))
        return {};
    if (Enabled() && prefix == m_prefix && nodeId == m_nodeId)
        return {};
    QList<RetainedMessage> removals;
    for (const Entity &entity : Entities({}))
        removals.append({ConfigTopic(prefix, nodeId, entity), {}});
    if (!Enabled())
        removals.append({MarkerTopic(), {}});
    return removals;
}
