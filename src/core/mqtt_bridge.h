#pragma once

#include "mqtt/controller_lines.h"
#include "mqtt/hub_discovery.h"
#include "mqtt/mqtt_client.h"
#include "settings/server_settings.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QObject>

#include <functional>

class SerialLink;

// The controller on an MQTT broker, beside the TCP clients: each line the controller
// sends goes to <TOPIC>/rx (a last piece without line end after 200 ms of silence), each
// message on <TOPIC>/tx but an empty one is written to the controller as a client's line
// is (never taken as a server command), and <TOPIC>/port follows the serial port. Logs the
// broker coming and going and every line taken from it. The broker is told that no tx
// message may be longer than `lineMax`, with room for its headers. With a discovery prefix,
// a hub is told of the bridge; what an earlier run told it and this one does not is taken
// back.
class MqttBridge : public QObject, private MqttEvents
{
public:
    static constexpr int kSilenceMs = 200;
    using LogSink = std::function<void(const QByteArray &text)>;

    // Sets up the connection with the settings as loaded, without connecting.
    // Throws ESettingsError when the library refuses the settings (a CA bundle it cannot use).
    MqttBridge(const QString &iniPath, const ServerMqtt &settings, qint64 lineMax, SerialLink *serial,
               LogSink log, QObject *parent);
    ~MqttBridge() override;         // "offline" first, then the disconnect

    void Start();
    // What the controller sent, as the clients get it.
    void ControllerBytes(QByteArrayView bytes);
    // The serial port opened or closed.
    void PortChanged();
    // True from the broker's accepting the connection to its loss.
    bool Connected() const { return m_connected; }

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    // MqttEvents
    void MqttConnected() override;
    void MqttDisconnected(const QByteArray &reason, int retrySeconds) override;
    void MqttTx(const QByteArray &payload, bool retained) override;
    void MqttTxDropped(qint64 count) override;
    void MqttDiscoveryMarker(const QByteArray &payload) override;

    void PublishLine(QByteArrayView line);

    SerialLink *m_serial;
    LogSink m_log;
    qint64 m_lineMax;
    MqttClient *m_client;
    ControllerLines m_lines;
    HubDiscovery m_discovery;
    QBasicTimer m_silence;
    bool m_connected = false;
};
