#include "core/mqtt_bridge.h"

#include "core/outside_line.h"
#include "mqtt/mqtt_client.h"
#include "serial/serial_link.h"

#include <QTimerEvent>

namespace {

QByteArray BaseTopic(const ServerMqtt &settings)
{
    QByteArray topic = settings.Topic;
    while (topic.endsWith('/'))
        topic.chop(1);
    return topic;
}

MqttClient::Options ClientOptions(const ServerMqtt &settings, qint64 lineMax)
{
    MqttClient::Options options;
    options.mostTxBytes = lineMax;
    options.host = settings.Broker;
    options.port = settings.BrokerPort;
    options.topic = BaseTopic(settings);
    options.clientId = settings.ClientId;
    options.user = settings.User;
    if (!settings.PasswordFile.isEmpty())
        options.password = settings.Password;
    options.caFile = settings.CaFile;
    return options;
}

} // namespace

MqttBridge::MqttBridge(const QString &iniPath, const ServerMqtt &settings, qint64 lineMax, SerialLink *serial,
                       LogSink log, QObject *parent)
    : QObject(parent)
    , m_serial(serial)
    , m_log(std::move(log))
    , m_lineMax(lineMax)
    , m_lines(lineMax)
    , m_discovery(settings.Discovery, BaseTopic(settings), settings.ClientId, HA_VERSION)
{
    try {
        m_client = new MqttClient(ClientOptions(settings, lineMax), this, this);
    } catch (const std::exception &error) {
        throw ESettingsError(iniPath.toStdString() + ": [MQTT] " + error.what());
    }
}

void MqttBridge::MqttConnected()
{
    m_connected = true;
    m_log("MQTT connected to " + m_client->BrokerName());
}

void MqttBridge::MqttDisconnected(const QByteArray &reason, int retrySeconds)
{
    m_connected = false;
    m_log("MQTT broker " + m_client->BrokerName() + " not connected: " + reason + "; trying again in "
          + QByteArray::number(retrySeconds) + " s");
}

MqttBridge::~MqttBridge()
{
    m_client->Stop();
}

void MqttBridge::Start()
{
    PortChanged();
    for (const RetainedMessage &message : m_discovery.Messages())
        m_client->SetRetained(message.topic, message.payload);
    m_client->Start();
}

void MqttBridge::MqttDiscoveryMarker(const QByteArray &payload)
{
    for (const RetainedMessage &message : m_discovery.Removals(payload))
        m_client->SetRetained(message.topic, message.payload);
}

void MqttBridge::PortChanged()
{
    if (!m_serial->IsPortOpen())
        m_client->SetPort("closed");
    else if (m_serial->IsPortLost())
        m_client->SetPort("lost");
    else
        m_client->SetPort("COM" + QByteArray::number(m_serial->ComPort() + 1));
}

void MqttBridge::ControllerBytes(QByteArrayView bytes)
{
    m_lines.Feed(bytes, [this](QByteArrayView line) { PublishLine(line); });
    if (m_lines.HasRest())
        m_silence.start(kSilenceMs, this);
    else
        m_silence.stop();
}

void MqttBridge::PublishLine(QByteArrayView line)
{
    m_client->Publish("rx", line, false);
}

void MqttBridge::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_silence.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_silence.stop();
    const QByteArray rest = m_lines.TakeRest();
    if (!rest.isEmpty())
        PublishLine(rest);
}

// The most bytes of a tx line its log line holds.
constexpr qsizetype kLoggedTxBytes = 256;

void MqttBridge::MqttTx(const QByteArray &payload, bool retained)
{
    if (retained) {
        m_log("MQTT tx refused: a retained message is not a line for the controller");
        return;
    }
    // An empty message is how a retained tx is cleared, and the broker hands that on to
    // the subscribers too: no line for the controller, and nothing worth a log line.
    if (payload.isEmpty())
        return;
    if (const QByteArray refusal = OutsideLineRefusal(payload, m_lineMax); !refusal.isEmpty()) {
        m_log("MQTT tx refused: " + refusal);
        return;
    }
    // A long line is logged cut, with its length: escaping a megabyte of it for the
    // console and the web page would hold the loop for tens of milliseconds.
    m_log("Received from MQTT : '"
          + (payload.size() <= kLoggedTxBytes ? payload : payload.first(kLoggedTxBytes) + "... ("
                                                              + QByteArray::number(payload.size()) + " bytes)")
          + "'");
    m_serial->WriteText(payload + "\n\r");
}

void MqttBridge::MqttTxDropped(qint64 count)
{
    m_log("MQTT tx: " + QByteArray::number(count) + (count == 1 ? " message" : " messages")
          + " dropped: they came faster than the server took them");
}
