#include "mqtt/mqtt_client.h"

#include "mqtt/library_errno.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QList>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

#if defined(_WIN32)
constexpr int kShutBoth = SD_BOTH;
#else
constexpr int kShutBoth = SHUT_RDWR;
#endif

constexpr int kFirstRetrySeconds = 1;
constexpr int kLastRetrySeconds = 60;
// How long a normal close waits for the broker to take "offline", and for the thread.
constexpr std::chrono::seconds kOfflineWait(2);
constexpr std::chrono::seconds kThreadWait(3);
constexpr int kLoopTimeoutMs = 1000;
// What MQTT can carry at all: a fixed header of 5 bytes and the longest remaining length.
constexpr qint64 kMqttLargestPacket = 5 + 268435455;
// Room beside the message in the packet that brings it: the fixed header, the topic's
// length, the packet id and the length of the properties.
constexpr qint64 kPublishHeaderBytes = 5 + 2 + 2 + 4;
// The properties a publisher may add to a message (a content type, a few user properties).
constexpr qint64 kPropertyRoom = 4096;

void InitLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QByteArray WithoutFullStop(QByteArray text)
{
    if (text.endsWith('.'))
        text.chop(1);
    return text;
}

QByteArray ErrorText(int result)
{
    if (result == MOSQ_ERR_ERRNO)
        return LibraryErrnoText(errno);
    return WithoutFullStop(mosquitto_strerror(result));
}

// Whether a CONNACK says the broker does not speak the protocol version asked for: an
// MQTT 5 broker says so with its reason code, a 3.1.1 broker with its own return code.
bool RefusesVersion(int result)
{
    return result == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || result == CONNACK_REFUSED_PROTOCOL_VERSION;
}

// Why a broker refused a connect. The MQTT 5 reasons that MQTT 3.1.1 has return codes for
// read as those do, so the log says the same whichever version the broker speaks.
QByteArray RefusalText(int result)
{
    switch (result) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION: result = CONNACK_REFUSED_PROTOCOL_VERSION; break;
    case MQTT_RC_CLIENTID_NOT_VALID: result = CONNACK_REFUSED_IDENTIFIER_REJECTED; break;
    case MQTT_RC_SERVER_UNAVAILABLE: result = CONNACK_REFUSED_SERVER_UNAVAILABLE; break;
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD: result = CONNACK_REFUSED_BAD_USERNAME_PASSWORD; break;
    case MQTT_RC_NOT_AUTHORIZED: result = CONNACK_REFUSED_NOT_AUTHORIZED; break;
    default:
        if (result >= 128) {
            QByteArray reason = WithoutFullStop(mosquitto_reason_string(result));
            if (!reason.isEmpty())
                reason[0] = char(std::tolower(quint8(reason[0])));
            return "Connection Refused: " + reason;
        }
    }
    return WithoutFullStop(mosquitto_connack_string(result));
}

qint64 MaximumPacketSize(const MqttClient::Options &options)
{
    const qint64 txTopicBytes = options.topic.size() + 3;     // "<topic>/tx"
    return qMin(kMqttLargestPacket, options.mostTxBytes + txTopicBytes + kPublishHeaderBytes + kPropertyRoom);
}

} // namespace

// What waits for the core of tx messages, at most; one message always fits.
constexpr qint64 kTxQueueBytes = 4 * 1024 * 1024;
// What the core takes of them in one turn of its loop.
constexpr size_t kTxPerTurn = 16;
constexpr qint64 kTxBytesPerTurn = 256 * 1024;

struct MqttClient::Link {
    ~Link();

    Options options;
    QByteArray statusTopic;
    QByteArray portTopic;
    QByteArray txTopic;
    QByteArray markerTopic;
    mosquitto *mosq = nullptr;

    std::mutex mutex;               // guards what follows
    std::condition_variable wake;
    MqttClient *owner = nullptr;    // null once the client is gone
    bool stopping = false;
    bool finished = false;
    int offlineId = -1;             // the message id of the "offline" publish
    int readyId = -1;               // the id of the last subscribe of a connect
    bool offlineAcknowledged = false;
    QByteArray port = "closed";
    QList<std::pair<QByteArray, QByteArray>> retained;  // topic and payload, from SetRetained
    QByteArray refusal;             // why the broker refused the last connect
    bool answered = false;          // the broker answered the last CONNECT
    bool olderVersion = false;      // the broker refused MQTT 5: join it with 3.1.1 at once
    // MQTT 5 until a broker refuses it, 3.1.1 from then on, for as long as the server runs.
    int version = MQTT_PROTOCOL_V5;

    std::atomic<bool> connected{false};

    // tx messages on their way to the owner's thread, bounded in bytes: past the bound they
    // are dropped and counted. Guarded by `mutex`.
    std::deque<std::pair<QByteArray, bool>> tx;
    qint64 txBytes = 0;
    qint64 txDropped = 0;
    qint64 txArrived = 0;
    bool txPosted = false;          // a DeliverTx is on its way

    // Hands `event` to the owner's thread, unless the owner is gone.
    void Post(std::function<void(MqttClient *)> event)
    {
        const std::lock_guard lock(mutex);
        if (!owner)
            return;
        QMetaObject::invokeMethod(owner, [client = QPointer<MqttClient>(owner), event = std::move(event)] {
            if (client)
                event(client);
        }, Qt::QueuedConnection);
    }

    void Run();
    int Connect();
    // Called between turns of the loop: gives up a CONNECT that had no answer in time.
    void CheckAnswer(std::chrono::steady_clock::time_point deadline);
    bool WaitBeforeRetry(int seconds);
    void Connected(int result);
    void Disconnected();
    void Message(const mosquitto_message *message);
    void Published(int id);
    void Subscribed(int id);
};

MqttClient::MqttClient(Options options, MqttEvents *events, QObject *parent)
    : QObject(parent)
    , m_events(events)
    , m_link(std::make_shared<Link>())
{
    InitLibraryOnce();
    Link &link = *m_link;
    link.options = std::move(options);
    link.statusTopic = link.options.topic + "/status";
    link.portTopic = link.options.topic + "/port";
    link.txTopic = link.options.topic + "/tx";
    link.markerTopic = link.options.topic + "/discovery";
    link.owner = this;
    link.mosq = mosquitto_new(link.options.clientId.constData(), true, &link);
    if (!link.mosq)
        throw std::runtime_error("the MQTT library cannot start: " + std::string(std::strerror(errno)));
    // Packets queued from the server's thread are written by the client's own thread,
    // which a socket pair wakes.
    mosquitto_threaded_set(link.mosq, true);
    mosquitto_connect_callback_set(link.mosq, [](mosquitto *, void *self, int result) {
        static_cast<Link *>(self)->Connected(result);
    });
    mosquitto_disconnect_callback_set(link.mosq, [](mosquitto *, void *self, int) {
        static_cast<Link *>(self)->Disconnected();
    });
    mosquitto_message_callback_set(link.mosq, [](mosquitto *, void *self, const mosquitto_message *message) {
        static_cast<Link *>(self)->Message(message);
    });
    mosquitto_subscribe_callback_set(link.mosq, [](mosquitto *, void *self, int id, int, const int *) {
        static_cast<Link *>(self)->Subscribed(id);
    });
    mosquitto_publish_callback_set(link.mosq, [](mosquitto *, void *self, int id) {
        static_cast<Link *>(self)->Published(id);
    });
    if (!link.options.user.isEmpty())
        mosquitto_username_pw_set(link.mosq, link.options.user.constData(),
                                  link.options.password.isNull() ? nullptr : link.options.password.constData());
    mosquitto_will_set(link.mosq, link.statusTopic.constData(), 7, "offline", 1, true);
    if (!link.options.caFile.isEmpty()) {
        const int result = mosquitto_tls_set(link.mosq, link.options.caFile.toLocal8Bit().constData(), nullptr,
                                             nullptr, nullptr, nullptr);
        if (result != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(std::exchange(link.mosq, nullptr));
            throw std::runtime_error("CA_FILE=" + link.options.caFile.toStdString() + ": "
                                     + ErrorText(result).toStdString());
        }
    }
}

// The library client goes with the link: with the last of the client and its thread,
// whichever lets go last, so a thread left behind still has it while it runs.
MqttClient::~MqttClient()
{
    Stop();
}

MqttClient::Link::~Link()
{
    if (mosq)
        mosquitto_destroy(mosq);
}

QByteArray MqttClient::BrokerName() const
{
    const Options &options = m_link->options;
    const QByteArray host = options.host.contains(':') ? "[" + options.host + "]" : options.host;
    return host + ":" + QByteArray::number(options.port);
}

void MqttClient::Start()
{
    if (!m_thread.joinable() && !m_link->stopping)
        m_thread = std::thread([link = m_link] { link->Run(); });
}

void MqttClient::Stop()
{
    Link &link = *m_link;
    std::unique_lock lock(link.mutex);
    if (!m_thread.joinable()) {
        link.stopping = true;
        return;
    }
    if (link.connected) {
        int id = 0;
        if (mosquitto_publish(link.mosq, &id, link.statusTopic.constData(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
            link.offlineId = id;
            link.wake.wait_for(lock, kOfflineWait, [&] { return link.offlineAcknowledged || !link.connected; });
        }
    }
    link.stopping = true;
    lock.unlock();
    mosquitto_disconnect(link.mosq);
    link.wake.notify_all();
    lock.lock();
    const bool finished = link.wake.wait_for(lock, kThreadWait, [&] { return link.finished; });
    link.owner = nullptr;
    lock.unlock();
    if (finished) {
        m_thread.join();
    } else {
        // A name look-up or a connect still holds the thread: the process is on its way
        // out, so the thread keeps the link and its library client, and is not waited for.
        m_thread.detach();
    }
}

void MqttClient::Link::Run()
{
    int delay = kFirstRetrySeconds;
    for (;;) {
        {
            const std::lock_guard lock(mutex);
            if (stopping)
                break;
            refusal.clear();
            answered = false;
            olderVersion = false;
        }
        bool wasUp = false;
        int result = Connect();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.connectTimeoutSeconds);
        while (result == MOSQ_ERR_SUCCESS) {
            result = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
            wasUp = wasUp || connected;
            CheckAnswer(deadline);
        }
        connected = false;
        QByteArray reason;
        {
            const std::lock_guard lock(mutex);
            if (stopping)
                break;
            if (olderVersion && version == MQTT_PROTOCOL_V5) {
                version = MQTT_PROTOCOL_V311;
                continue;
            }
            reason = refusal.isEmpty() ? ErrorText(result) : refusal;
        }
        if (wasUp)
            delay = kFirstRetrySeconds;
        Post([reason, delay](MqttClient *client) { client->m_events->MqttDisconnected(reason, delay); });
        if (!WaitBeforeRetry(delay))
            break;
        delay = qMin(delay * 2, kLastRetrySeconds);
    }
    const std::lock_guard lock(mutex);
    finished = true;
    wake.notify_all();
}

int MqttClient::Link::Connect()
{
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, version);
    // MQTT 3.1.1 has no properties, and the library refuses a connect that gives any.
    mosquitto_property *properties = nullptr;
    if (version == MQTT_PROTOCOL_V5)
        mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, uint32_t(MaximumPacketSize(options)));
    const int result = mosquitto_connect_bind_v5(mosq, options.host.constData(), options.port,
                                                 options.keepAliveSeconds, nullptr, properties);
    mosquitto_property_free_all(&properties);
    return result;
}

void MqttClient::Link::CheckAnswer(std::chrono::steady_clock::time_point deadline)
{
    const std::lock_guard lock(mutex);
    if (stopping) {
        mosquitto_disconnect(mosq);
    } else if (!answered && refusal.isEmpty() && std::chrono::steady_clock::now() >= deadline) {
        refusal = "no answer to CONNECT within " + QByteArray::number(options.connectTimeoutSeconds) + " s";
        // Not a DISCONNECT, which a broker stuck in the TLS handshake would never let
        // out: the end of the connection, which the loop then meets at once.
        if (const int socket = mosquitto_socket(mosq); socket >= 0)
            ::shutdown(socket, kShutBoth);
    }
}

bool MqttClient::Link::WaitBeforeRetry(int seconds)
{
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, std::chrono::seconds(seconds), [&] { return stopping; });
}

void MqttClient::Link::Connected(int result)
{
    {
        const std::lock_guard lock(mutex);
        if (stopping) {
            // The close began while the broker answered: no "online" after it.
            mosquitto_disconnect(mosq);
            return;
        }
        answered = true;
        if (result != 0) {
            olderVersion = RefusesVersion(result);
            refusal = RefusalText(result);
            mosquitto_disconnect(mosq);
            return;
        }
        connected = true;
        mosquitto_subscribe(mosq, nullptr, txTopic.constData(), 1);
        // Before anything is published: the marker the broker hands out for it is the one an
        // earlier run left, not the one this connection is about to put there.
        mosquitto_subscribe(mosq, &readyId, markerTopic.constData(), 1);
    }
}

// The broker took the subscriptions (it answers them in order): a tx line sent from now on
// reaches the server, so only now does it say "online", and the server "connected".
void MqttClient::Link::Subscribed(int id)
{
    {
        const std::lock_guard lock(mutex);
        if (id != readyId || stopping || !connected)
            return;
        // The retained state again: a broker that restarted without persistence lost it.
        mosquitto_publish(mosq, nullptr, statusTopic.constData(), 6, "online", 1, true);
        mosquitto_publish(mosq, nullptr, portTopic.constData(), int(port.size()), port.constData(), 1, true);
        for (const auto &[topic, payload] : retained)
            mosquitto_publish(mosq, nullptr, topic.constData(), int(payload.size()), payload.constData(), 1, true);
    }
    Post([](MqttClient *client) { client->m_events->MqttConnected(); });
}

void MqttClient::Link::Disconnected()
{
    connected = false;
    const std::lock_guard lock(mutex);
    wake.notify_all();
}

void MqttClient::Link::Message(const mosquitto_message *message)
{
    if (!message->topic)
        return;
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    if (markerTopic == message->topic) {
        // Only what the broker kept from before comes as retained: the marker of this run
        // comes back as a live message.
        if (message->retain && !payload.isEmpty())
            Post([payload](MqttClient *client) { client->m_events->MqttDiscoveryMarker(payload); });
        return;
    }
    if (txTopic != message->topic)
        return;
    // A retained message comes again with every subscribe, at each start and reconnect: an
    // old command must not run again each time.
    const bool retained = message->retain;
    const std::lock_guard lock(mutex);
    ++txArrived;
    if (!tx.empty() && txBytes + payload.size() > kTxQueueBytes) {
        ++txDropped;
        return;
    }
    txBytes += payload.size();
    tx.emplace_back(payload, retained);
    if (!std::exchange(txPosted, true) && owner)
        QMetaObject::invokeMethod(owner, &MqttClient::DeliverTx, Qt::QueuedConnection);
}

MqttClient::TxFigures MqttClient::Tx() const
{
    const std::lock_guard lock(m_link->mutex);
    return {m_link->txArrived, m_link->txBytes, m_link->txDropped};
}

void MqttClient::DeliverTx()
{
    std::vector<std::pair<QByteArray, bool>> slice;
    qint64 dropped = 0;
    {
        Link &link = *m_link;
        const std::lock_guard lock(link.mutex);
        qint64 bytes = 0;
        while (!link.tx.empty() && slice.size() < kTxPerTurn && bytes < kTxBytesPerTurn) {
            bytes += link.tx.front().first.size();
            slice.push_back(std::move(link.tx.front()));
            link.tx.pop_front();
        }
        link.txBytes -= bytes;
        dropped = std::exchange(link.txDropped, 0);
        link.txPosted = !link.tx.empty();
        if (link.txPosted)
            QMetaObject::invokeMethod(this, &MqttClient::DeliverTx, Qt::QueuedConnection);
    }
    if (dropped > 0)
        m_events->MqttTxDropped(dropped);
    for (const auto &[payload, retained] : slice)
        m_events->MqttTx(payload, retained);
}

void MqttClient::Link::Published(int id)
{
    const std::lock_guard lock(mutex);
    if (id == offlineId) {
        offlineAcknowledged = true;
        wake.notify_all();
    }
}

void MqttClient::Publish(const char *subtopic, QByteArrayView payload, bool retained)
{
    Link &link = *m_link;
    if (!link.connected)
        return;
    const QByteArray topic = link.options.topic + "/" + subtopic;
    mosquitto_publish(link.mosq, nullptr, topic.constData(), int(payload.size()), payload.data(),
                      retained ? 1 : 0, retained);
}

void MqttClient::SetPort(const QByteArray &text)
{
    Link &link = *m_link;
    const std::lock_guard lock(link.mutex);
    if (link.port == text)
        return;
    link.port = text;
    if (link.connected)
        mosquitto_publish(link.mosq, nullptr, link.portTopic.constData(), int(link.port.size()),
                          link.port.constData(), 1, true);
}

void MqttClient::SetRetained(const QByteArray &topic, const QByteArray &payload)
{
    Link &link = *m_link;
    const std::lock_guard lock(link.mutex);
    const auto kept = std::find_if(link.retained.begin(), link.retained.end(),
                                   [&](const auto &message) { return message.first == topic; });
    if (kept != link.retained.end())
        kept->second = payload;
    else
        link.retained.append({topic, payload});
    if (link.connected)
        mosquitto_publish(link.mosq, nullptr, topic.constData(), int(payload.size()), payload.constData(), 1, true);
}
