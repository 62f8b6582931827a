#include "mqtt_client.h"

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

QByteArray ErrorText(int result)
{
    if (result == MOSQ_ERR_ERRNO)
        return QByteArray(std::strerror(errno));
    QByteArray text = mosquitto_strerror(result);
    if (text.endsWith('.'))
        text.chop(1);
    return text;
}

} // namespace

MqttClient::MqttClient(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_statusTopic(m_options.topic + "/status")
    , m_portTopic(m_options.topic + "/port")
    , m_txTopic(m_options.topic + "/tx")
{
    InitLibraryOnce();
    m_mosq = mosquitto_new(m_options.clientId.constData(), true, this);
    if (!m_mosq)
        throw std::runtime_error("the MQTT library cannot start: " + std::string(std::strerror(errno)));
    // Packets queued from the server's thread are written by the client's own thread,
    // which a socket pair wakes.
    mosquitto_threaded_set(m_mosq, true);
    mosquitto_connect_callback_set(m_mosq, [](mosquitto *, void *self, int result) {
        static_cast<MqttClient *>(self)->Connected(result);
    });
    mosquitto_disconnect_callback_set(m_mosq, [](mosquitto *, void *self, int result) {
        static_cast<MqttClient *>(self)->Disconnected(result);
    });
    mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *self, const mosquitto_message *message) {
        static_cast<MqttClient *>(self)->Message(message);
    });
    mosquitto_publish_callback_set(m_mosq, [](mosquitto *, void *self, int id) {
        static_cast<MqttClient *>(self)->Published(id);
    });
    if (!m_options.user.isEmpty())
        mosquitto_username_pw_set(m_mosq, m_options.user.constData(),
                                  m_options.password.isNull() ? nullptr : m_options.password.constData());
    mosquitto_will_set(m_mosq, m_statusTopic.constData(), 7, "offline", 1, true);
    if (!m_options.caFile.isEmpty()) {
        const int result = mosquitto_tls_set(m_mosq, m_options.caFile.toLocal8Bit().constData(), nullptr,
                                             nullptr, nullptr, nullptr);
        if (result != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("CA_FILE=" + m_options.caFile.toStdString() + ": " + ErrorText(result).toStdString());
    }
}

MqttClient::~MqttClient()
{
    Stop();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

QByteArray MqttClient::BrokerName() const
{
    const QByteArray host = m_options.host.contains(':') ? "[" + m_options.host + "]" : m_options.host;
    return host + ":" + QByteArray::number(m_options.port);
}

void MqttClient::Start()
{
    if (!m_thread.joinable())
        m_thread = std::thread([this] { Run(); });
}

void MqttClient::Stop()
{
    if (!m_thread.joinable())
        return;
    std::unique_lock lock(m_mutex);
    if (m_connected) {
        int id = 0;
        if (mosquitto_publish(m_mosq, &id, m_statusTopic.constData(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
            m_offlineId = id;
            m_wake.wait_for(lock, kOfflineWait, [&] { return m_offlineAcknowledged || !m_connected; });
        }
    }
    m_stopping = true;
    lock.unlock();
    mosquitto_disconnect(m_mosq);
    m_wake.notify_all();
    lock.lock();
    const bool finished = m_wake.wait_for(lock, kThreadWait, [&] { return m_finished; });
    lock.unlock();
    if (finished) {
        m_thread.join();
    } else {
        // A name look-up or a connect still holds the thread: the process is on its way
        // out, so the thread and its client are left to it rather than waited for.
        m_thread.detach();
        m_mosq = nullptr;
    }
}

void MqttClient::Run()
{
    int delay = kFirstRetrySeconds;
    for (;;) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            m_refusal.clear();
        }
        bool wasUp = false;
        int result = mosquitto_connect(m_mosq, m_options.host.constData(), m_options.port,
                                       m_options.keepAliveSeconds);
        while (result == MOSQ_ERR_SUCCESS) {
            result = mosquitto_loop(m_mosq, kLoopTimeoutMs, 1);
            wasUp = wasUp || m_connected;
            const std::lock_guard lock(m_mutex);
            if (m_stopping)
                mosquitto_disconnect(m_mosq);
        }
        m_connected = false;
        QByteArray reason;
        {
            const std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            reason = m_refusal.isEmpty() ? ErrorText(result) : m_refusal;
        }
        if (wasUp)
            delay = kFirstRetrySeconds;
        Post([this, reason, delay] {
            if (OnDisconnected)
                OnDisconnected(reason, delay);
        });
        if (!WaitBeforeRetry(delay))
            break;
        delay = qMin(delay * 2, kLastRetrySeconds);
    }
    const std::lock_guard lock(m_mutex);
    m_finished = true;
    m_wake.notify_all();
}

bool MqttClient::WaitBeforeRetry(int seconds)
{
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_stopping; });
}

void MqttClient::Connected(int result)
{
    if (result != 0) {
        const std::lock_guard lock(m_mutex);
        m_refusal = mosquitto_connack_string(result);
        if (m_refusal.endsWith('.'))
            m_refusal.chop(1);
        mosquitto_disconnect(m_mosq);
        return;
    }
    m_connected = true;
    mosquitto_subscribe(m_mosq, nullptr, m_txTopic.constData(), 1);
    PublishRetainedState();
    Post([this] {
        if (OnConnected)
            OnConnected();
    });
}

void MqttClient::PublishRetainedState()
{
    const std::lock_guard lock(m_mutex);
    mosquitto_publish(m_mosq, nullptr, m_statusTopic.constData(), 6, "online", 1, true);
    mosquitto_publish(m_mosq, nullptr, m_portTopic.constData(), int(m_port.size()), m_port.constData(), 1, true);
}

void MqttClient::Disconnected(int)
{
    m_connected = false;
    const std::lock_guard lock(m_mutex);
    m_wake.notify_all();
}

void MqttClient::Message(const mosquitto_message *message)
{
    if (!message->topic || m_txTopic != message->topic)
        return;
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    Post([this, payload] {
        if (OnTx)
            OnTx(payload);
    });
}

void MqttClient::Published(int id)
{
    const std::lock_guard lock(m_mutex);
    if (id == m_offlineId) {
        m_offlineAcknowledged = true;
        m_wake.notify_all();
    }
}

void MqttClient::Publish(const char *subtopic, QByteArrayView payload, bool retained)
{
    if (!m_connected)
        return;
    const QByteArray topic = m_options.topic + "/" + subtopic;
    mosquitto_publish(m_mosq, nullptr, topic.constData(), int(payload.size()), payload.data(), retained ? 1 : 0,
                      retained);
}

void MqttClient::SetPort(const QByteArray &text)
{
    const std::lock_guard lock(m_mutex);
    if (m_port == text)
        return;
    m_port = text;
    if (m_connected)
        mosquitto_publish(m_mosq, nullptr, m_portTopic.constData(), int(m_port.size()), m_port.constData(), 1, true);
}

void MqttClient::Post(std::function<void()> event)
{
    QMetaObject::invokeMethod(this, std::move(event), Qt::QueuedConnection);
}
