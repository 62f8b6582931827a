#include "mqtt_client.h"

#include <mosquitto.h>

#include <QPointer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

constexpr int kFirstRetrySeconds = 1;
constexpr int kLastRetrySeconds = 60;
// How long a normal close waits for the broker to take "offline", and for the thread.
constexpr std::chrono::seconds kOfflineWait(2);
constexpr std::chrono::seconds kThreadWait(3);
constexpr int kLoopTimeoutMs = 1000;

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
        return QByteArray(std::strerror(errno));
    return WithoutFullStop(mosquitto_strerror(result));
}

} // namespace

struct MqttClient::Link {
    Options options;
    QByteArray statusTopic;
    QByteArray portTopic;
    QByteArray txTopic;
    mosquitto *mosq = nullptr;

    std::mutex mutex;               // guards what follows
    std::condition_variable wake;
    MqttClient *owner = nullptr;    // null once the client is gone
    bool stopping = false;
    bool finished = false;
    int offlineId = -1;             // the message id of the "offline" publish
    bool offlineAcknowledged = false;
    QByteArray port = "closed";
    QByteArray refusal;             // why the broker refused the last connect

    std::atomic<bool> connected{false};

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
    bool WaitBeforeRetry(int seconds);
    void Connected(int result);
    void Disconnected();
    void Message(const mosquitto_message *message);
    void Published(int id);
};

MqttClient::MqttClient(Options options, QObject *parent)
    : QObject(parent)
    , m_link(std::make_shared<Link>())
{
    InitLibraryOnce();
    Link &link = *m_link;
    link.options = std::move(options);
    link.statusTopic = link.options.topic + "/status";
    link.portTopic = link.options.topic + "/port";
    link.txTopic = link.options.topic + "/tx";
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
            mosquitto_destroy(link.mosq);
            throw std::runtime_error("CA_FILE=" + link.options.caFile.toStdString() + ": "
                                     + ErrorText(result).toStdString());
        }
    }
}

MqttClient::~MqttClient()
{
    Stop();
    if (m_link->mosq && !m_thread.joinable())
        mosquitto_destroy(m_link->mosq);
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
        link.mosq = nullptr;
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
        }
        bool wasUp = false;
        int result = mosquitto_connect(mosq, options.host.constData(), options.port, options.keepAliveSeconds);
        while (result == MOSQ_ERR_SUCCESS) {
            result = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
            wasUp = wasUp || connected;
            const std::lock_guard lock(mutex);
            if (stopping)
                mosquitto_disconnect(mosq);
        }
        connected = false;
        QByteArray reason;
        {
            const std::lock_guard lock(mutex);
            if (stopping)
                break;
            reason = refusal.isEmpty() ? ErrorText(result) : refusal;
        }
        if (wasUp)
            delay = kFirstRetrySeconds;
        Post([reason, delay](MqttClient *client) {
            if (client->OnDisconnected)
                client->OnDisconnected(reason, delay);
        });
        if (!WaitBeforeRetry(delay))
            break;
        delay = qMin(delay * 2, kLastRetrySeconds);
    }
    const std::lock_guard lock(mutex);
    finished = true;
    wake.notify_all();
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
        if (result != 0) {
            refusal = WithoutFullStop(mosquitto_connack_string(result));
            mosquitto_disconnect(mosq);
            return;
        }
        connected = true;
        mosquitto_subscribe(mosq, nullptr, txTopic.constData(), 1);
        // The retained state again: a broker that restarted without persistence lost it.
        mosquitto_publish(mosq, nullptr, statusTopic.constData(), 6, "online", 1, true);
        mosquitto_publish(mosq, nullptr, portTopic.constData(), int(port.size()), port.constData(), 1, true);
    }
    Post([](MqttClient *client) {
        if (client->OnConnected)
            client->OnConnected();
    });
}

void MqttClient::Link::Disconnected()
{
    connected = false;
    const std::lock_guard lock(mutex);
    wake.notify_all();
}

void MqttClient::Link::Message(const mosquitto_message *message)
{
    if (!message->topic || txTopic != message->topic)
        return;
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    // A retained message comes again with every subscribe, at each start and reconnect: an
    // old command must not run again each time.
    const bool retained = message->retain;
    Post([payload, retained](MqttClient *client) {
        if (retained) {
            if (client->OnRetainedTx)
                client->OnRetainedTx(payload);
        } else if (client->OnTx) {
            client->OnTx(payload);
        }
    });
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
