#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <thread>

// The server's connection to an MQTT broker, through libmosquitto. Name look-ups,
// connects, TLS handshakes and the socket all live on a thread of the client's own, so
// nothing here ever holds up the server's event loop; what the broker says comes back to
// the owner's thread through the handlers below.
//
// Under the base topic: `status` is retained, "online" while connected and "offline" as
// the last will and on a normal close; `port` is retained with the text of SetPort; `tx`
// is subscribed to, and so is `discovery`, only to read back what an earlier run left
// retained there. Further retained messages, on any topic, come from SetRetained. After a
// lost connection or a failed connect it tries again after 1 s, doubling to at most 60 s,
// and restores the subscriptions and every retained message each time. A clean session
// each time, so a reconnect never doubles a subscription.
//
// It speaks MQTT 5 and announces the largest packet it takes, so that the broker never
// sends a tx message longer than a line may be (it drops it instead); a broker that
// speaks only MQTT 3.1.1 refuses that connect, and is joined at once with 3.1.1, which
// has no such announcement. A broker that takes the connection but does not answer the
// CONNECT within `connectTimeoutSeconds` counts as a failed connect.
// What the client tells its owner, on the owner's thread.
class MqttEvents
{
public:
    virtual void MqttConnected() = 0;
    // A connect failed or the connection went; the next try comes after `retrySeconds`.
    virtual void MqttDisconnected(const QByteArray &reason, int retrySeconds) = 0;
    // A message on tx. A `retained` one is handed out again by the broker at every
    // subscribe: told apart so that it never reaches the controller.
    virtual void MqttTx(const QByteArray &payload, bool retained) = 0;
    // tx messages that came faster than the server took them, dropped: `count` of them
    // since the last such call, told before the next message that was kept.
    virtual void MqttTxDropped(qint64 count) = 0;
    // The message the broker kept retained on `discovery`, handed out at each subscribe;
    // an empty one, or one published while connected, is not handed on.
    virtual void MqttDiscoveryMarker(const QByteArray &payload) = 0;

protected:
    ~MqttEvents() = default;
};

class MqttClient : public QObject
{
public:
    struct Options {
        QByteArray host;
        quint16 port = 1883;
        QByteArray topic;           // the base topic, without a trailing slash
        QByteArray clientId;
        QByteArray user;            // empty: no user name
        QByteArray password;        // with a user only
        QString caFile;             // when set, TLS checked against it
        int keepAliveSeconds = 30;
        int connectTimeoutSeconds = 10;
        // The longest tx message taken: what the announced packet size is made of.
        qint64 mostTxBytes = 1048576;
    };

    // `events`, which must outlive the client, hears what the broker says.
    MqttClient(Options options, MqttEvents *events, QObject *parent = nullptr);
    // Closes as Stop does.
    ~MqttClient() override;

    // Starts connecting. Throws std::runtime_error when the library refuses the options
    // (a CA file it cannot use).
    void Start();
    // The normal close: "offline" published and acknowledged (or given up after a moment),
    // then the disconnect; returns once the client's thread has ended (or after a few
    // seconds, when a name look-up holds it).
    void Stop();

    // Publishes under the base topic; dropped while not connected. Retained topics are
    // kept and published again on every connect.
    void Publish(const char *subtopic, QByteArrayView payload, bool retained);
    // The text `port` stands for; published now and on every connect.
    void SetPort(const QByteArray &text);
    // Keeps `payload` retained on `topic`, a whole topic that need not be under the base
    // one: published now when connected, and on every connect. An empty payload removes
    // what the broker kept there.
    void SetRetained(const QByteArray &topic, const QByteArray &payload);

    QByteArray BrokerName() const;

    // For tests and diagnostics: the tx messages that reached the client's thread since the
    // start, kept or dropped; the bytes of those waiting for the owner's thread; those
    // dropped and not yet told (MqttTxDropped).
    struct TxFigures {
        qint64 arrived = 0;
        qint64 waitingBytes = 0;
        qint64 dropped = 0;
    };
    TxFigures Tx() const;

private:
    // Everything the client's thread and the library's callbacks use. Shared with the
    // thread, so a thread left behind at exit (held by a name look-up or a connect) never
    // reaches into a client that is gone.
    struct Link;
    // Hands the core a slice of the tx messages waiting, and asks for another turn while
    // more wait: a flood of messages never holds the loop from the server's other work.
    void DeliverTx();

    MqttEvents *m_events;
    std::shared_ptr<Link> m_link;
    std::thread m_thread;
};
