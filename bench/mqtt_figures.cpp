#include "mqtt_figures.h"

#include "io_wait.h"
#include "processes.h"
#include "targets.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace {

// How much each figure samples: together some 12 s. The tx samples are short and paused
// so that each message travels alone; the rx samples wait on the server's 50 ms poll and
// are spread over it as serial-to-client latency's are.
constexpr int kTxWarmUp = 50;
constexpr int kTxSamples = 500;
constexpr int64_t kTxPause = 2 * kMs;
constexpr int kRxSamples = 150;
constexpr int64_t kRxMaxPause = 50 * kMs;      // one polling period: every phase of it
constexpr int kTxBurstLines = 20'000;
constexpr int kRxBurstLines = 10'000;
constexpr int kTxBatch = 200;                  // published between two reads of the pty
constexpr size_t kRxWindow = 16 * 1024;        // written to the pty ahead of what arrived
constexpr int64_t kBurstLimit = 10 * kSecond;
constexpr int64_t kSampleDeadline = 2 * kSecond;
constexpr int64_t kStartLimit = 10 * kSecond;

const char kTopic[] = "ha-server";
const std::string kTxTopic = std::string(kTopic) + "/tx";
const std::string kRxTopic = std::string(kTopic) + "/rx";

// Every line of a figure has the same length, a letter and six digits: a count of bytes
// is a count of lines.
std::string Numbered(char letter, int index)
{
    char text[16];
    std::snprintf(text, sizeof text, "%c%06d", letter, index % 1'000'000);
    return text;
}

// What the server writes to the controller for a tx message, and what the controller
// writes for a line it sends.
std::string AtController(const std::string &text)
{
    return text + "\n\r";
}
std::string FromController(const std::string &text)
{
    return text + "\r\n";
}
constexpr size_t kLineBytes = 7 + 2;

// The lines of a burst, one after the other, each as `form` puts it.
std::string BurstText(char letter, int count, std::string (*form)(const std::string &))
{
    std::string text;
    text.reserve(size_t(count) * kLineBytes);
    for (int i = 0; i < count; ++i)
        text += form(Numbered(letter, i));
    return text;
}

void InitLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string MosquittoError(const std::string &what, int result)
{
    return what + ": " + (result == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(result));
}

struct Arrival {
    std::string payload;
    int64_t at = 0;                 // NowNs() as libmosquitto's thread handed it over
};

// The tool's client of the broker. libmosquitto's own thread reads and writes the socket;
// what arrives on the one subscription is queued with the time it came, and the
// measuring thread takes it from there. Publishing is QoS 0, as a hub's quick commands
// would be.
class BrokerClient
{
public:
    BrokerClient(uint16_t port, const std::string &subscription, int64_t deadline)
    {
        InitLibraryOnce();
        const std::string id = "ha-bench-" + std::to_string(::getpid());
        m_mosq = mosquitto_new(id.c_str(), true, this);
        if (!m_mosq)
            ThrowErrno("mosquitto_new");
        mosquitto_connect_callback_set(m_mosq, [](mosquitto *, void *self, int result) {
            static_cast<BrokerClient *>(self)->Signal([&](BrokerClient &c) { c.m_connack = result; });
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<BrokerClient *>(self)->Signal([](BrokerClient &c) { c.m_subscribed = true; });
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *self, const mosquitto_message *message) {
            const int64_t at = NowNs();
            std::string payload(static_cast<const char *>(message->payload), size_t(message->payloadlen));
            static_cast<BrokerClient *>(self)->Signal([&](BrokerClient &c) {
                c.m_queue.push_back({std::move(payload), at});
            });
        });
        int result = mosquitto_connect_async(m_mosq, "127.0.0.1", port, 60);
        if (result != MOSQ_ERR_SUCCESS)
            Fail(MosquittoError("connect to the broker", result));
        result = mosquitto_loop_start(m_mosq);
        if (result != MOSQ_ERR_SUCCESS)
            Fail(MosquittoError("start libmosquitto's thread", result));
        m_looping = true;
        if (!WaitFor([this] { return m_connack >= 0; }, deadline))
            Fail("the broker did not answer the tool's connect");
        if (m_connack != 0)
            Fail(std::string("the broker refused the tool: ") + mosquitto_connack_string(m_connack));
        result = mosquitto_subscribe(m_mosq, nullptr, subscription.c_str(), 0);
        if (result != MOSQ_ERR_SUCCESS)
            Fail(MosquittoError("subscribe to " + subscription, result));
        if (!WaitFor([this] { return m_subscribed; }, deadline))
            Fail("the broker did not acknowledge the subscription to " + subscription);
    }

    ~BrokerClient() { Close(); }
    BrokerClient(const BrokerClient &) = delete;
    BrokerClient &operator=(const BrokerClient &) = delete;

    void Publish(const std::string &topic, const std::string &payload)
    {
        const int result = mosquitto_publish(m_mosq, nullptr, topic.c_str(), int(payload.size()),
                                             payload.data(), 0, false);
        if (result != MOSQ_ERR_SUCCESS)
            throw BenchError(MosquittoError("publish on " + topic, result));
    }

    // Waits until something has arrived or `deadline` has passed, and takes all of it.
    std::vector<Arrival> Take(int64_t deadline)
    {
        std::vector<Arrival> taken;
        std::unique_lock lock(m_mutex);
        const int64_t left = deadline - NowNs();
        if (left > 0)
            m_changed.wait_for(lock, std::chrono::nanoseconds(left), [this] { return !m_queue.empty(); });
        taken.swap(m_queue);
        return taken;
    }

private:
    template <typename Change>
    void Signal(Change change)
    {
        {
            const std::lock_guard lock(m_mutex);
            change(*this);
        }
        m_changed.notify_all();
    }

    template <typename Done>
    bool WaitFor(Done done, int64_t deadline)
    {
        std::unique_lock lock(m_mutex);
        const int64_t left = deadline - NowNs();
        return left > 0 && m_changed.wait_for(lock, std::chrono::nanoseconds(left), done);
    }

    [[noreturn]] void Fail(const std::string &why)
    {
        Close();
        throw BenchError(why);
    }

    void Close()
    {
        if (!m_mosq)
            return;
        mosquitto_disconnect(m_mosq);
        // The thread ends once the disconnect is out, or at its next turn when there was
        // no connection to end.
        if (m_looping)
            mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }

    mosquitto *m_mosq = nullptr;
    bool m_looping = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_connack = -1;
    bool m_subscribed = false;
    std::vector<Arrival> m_queue;
};

// Appends what the pty holds now; false when it held nothing.
bool ReadPty(int master, std::string &into)
{
    char chunk[16 * 1024];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, size_t(n));
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            ThrowErrno("MQTT figures: read the pty");
        return any;
    }
}

// The server says it is connected as it subscribes to tx, so the broker may see a message
// from the tool before that subscription: the first line goes again until one gets through.
void WaitForTxRoute(BrokerClient &client, int master)
{
    const int64_t deadline = NowNs() + 5 * kSecond;
    for (int i = 0;; ++i) {
        client.Publish(kTxTopic, Numbered('W', i));
        if (WaitReady(master, POLLIN, std::min(NowNs() + 100 * kMs, deadline)))
            break;
        if (NowNs() >= deadline)
            throw BenchError("no tx message reached the pty in 5 s");
    }
    SleepNs(100 * kMs);
    DrainNow(master);
}

// Microseconds from the publish until the line's last byte has been read at the pty.
std::vector<double> TxLatency(BrokerClient &client, int master, int count)
{
    std::vector<double> samples;
    samples.reserve(size_t(count));
    DrainNow(master);
    for (int i = 0; i < count; ++i) {
        const std::string text = Numbered('T', i);
        const int64_t start = NowNs();
        client.Publish(kTxTopic, text);
        Expect(master, AtController(text), start + kSampleDeadline, "MQTT tx line at the pty");
        samples.push_back(double(NowNs() - start) / double(kUs));
        SleepNs(kTxPause);
    }
    return samples;
}

// Milliseconds from the write at the pty until the line has arrived from rx, each write
// after a pause drawn evenly from one polling period.
std::vector<double> RxLatency(BrokerClient &client, int master, int count, std::mt19937_64 &random)
{
    std::vector<double> samples;
    samples.reserve(size_t(count));
    std::uniform_int_distribution<int64_t> pause(0, kRxMaxPause - 1);
    client.Take(NowNs());
    for (int i = 0; i < count; ++i) {
        SleepNs(pause(random));
        const std::string text = Numbered('S', i);
        const int64_t start = NowNs();
        WriteAll(master, FromController(text), start + kSampleDeadline, "MQTT rx line at the pty");
        const std::vector<Arrival> got = client.Take(start + kSampleDeadline);
        if (got.empty())
            throw BenchError("MQTT rx: '" + text + "' did not arrive in 2 s");
        if (got.size() != 1 || got.front().payload != text)
            throw BenchError("MQTT rx: expected '" + text + "' alone, got '" + got.front().payload
                             + "' and " + std::to_string(got.size() - 1) + " more");
        samples.push_back(double(got.front().at - start) / double(kMs));
    }
    return samples;
}

MqttBurst Rate(MqttBurst burst, int64_t start, int64_t last)
{
    burst.seconds = double(last - start) / 1e9;
    burst.perSecond = burst.seconds > 0 ? double(burst.arrived) / burst.seconds : 0.0;
    return burst;
}

// `lines` tx messages published as fast as the tool can, in batches between which the pty
// is read: it holds only a few KB, and the server drops what it cannot write there within
// 500 ms.
MqttBurst TxBurst(BrokerClient &client, int master, int lines)
{
    MqttBurst burst;
    burst.sent = lines;
    const std::string expected = BurstText('B', lines, AtController);
    std::string got;
    got.reserve(expected.size());

    DrainNow(master);
    int published = 0;
    const int64_t start = NowNs();
    const int64_t deadline = start + kBurstLimit;
    int64_t last = start;
    while (got.size() < expected.size() && NowNs() < deadline) {
        for (int k = 0; k < kTxBatch && published < lines; ++k, ++published)
            client.Publish(kTxTopic, Numbered('B', published));
        if (WaitReady(master, POLLIN, std::min(NowNs() + 10 * kMs, deadline)) && ReadPty(master, got))
            last = NowNs();
    }
    const size_t whole = std::min(got.size(), expected.size()) / kLineBytes;
    for (size_t i = 0; i < whole; ++i) {
        if (got.compare(i * kLineBytes, kLineBytes, expected, i * kLineBytes, kLineBytes) == 0)
            ++burst.arrived;
        else
            ++burst.altered;
    }
    return Rate(burst, start, last);
}

// `lines` controller lines written to the pty in chunks, at most kRxWindow ahead of what
// has arrived from rx.
MqttBurst RxBurst(BrokerClient &client, int master, int lines)
{
    MqttBurst burst;
    burst.sent = lines;
    const std::string payload = BurstText('R', lines, FromController);

    client.Take(NowNs());
    size_t written = 0;
    int received = 0;
    const int64_t start = NowNs();
    const int64_t deadline = start + kBurstLimit;
    int64_t last = start;
    while (received < lines && NowNs() < deadline) {
        const size_t done = std::min(written, size_t(received) * kLineBytes);
        const size_t room = std::min(payload.size() - written, kRxWindow - (written - done));
        if (room > 0) {
            const ssize_t n = ::write(master, payload.data() + written, room);
            if (n > 0)
                written += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                ThrowErrno("MQTT rx burst: write the pty");
        }
        for (const Arrival &arrival : client.Take(std::min(NowNs() + 5 * kMs, deadline))) {
            if (arrival.payload == Numbered('R', received))
                ++burst.arrived;
            else
                ++burst.altered;
            ++received;
            last = arrival.at;
        }
    }
    return Rate(burst, start, last);
}

MqttFigures Measure(const std::string &serverProgram, const std::string &brokerProgram,
                    const TempDirectory &directory, const RawPty &pty, std::mt19937_64 &random,
                    const std::function<void(const std::string &)> &say)
{
    MqttFigures f;
    MosquittoTarget broker(brokerProgram, directory);
    say("MQTT: starting " + brokerProgram);
    broker.Start(NowNs() + 5 * kSecond);
    f.broker = broker.Version();
    const std::string address = "127.0.0.1:" + std::to_string(broker.Port());

    FlushPty(pty);
    ServerTarget server(serverProgram, directory, pty.slavePath);
    server.AddSettings("[MQTT]\r\nBROKER=" + address + "\r\n");
    say("MQTT: starting " + serverProgram + " with [MQTT] BROKER=" + address);
    server.Start(NowNs() + kStartLimit);
    server.WaitForLog("MQTT connected to " + address, 1, NowNs() + kStartLimit);
    {
        BrokerClient client(broker.Port(), kRxTopic, NowNs() + 5 * kSecond);
        say("MQTT: tx-to-serial latency");
        WaitForTxRoute(client, pty.master);
        TxLatency(client, pty.master, kTxWarmUp);
        f.txLatencyUs = TxLatency(client, pty.master, kTxSamples);

        say("MQTT: serial-to-MQTT latency");
        RxLatency(client, pty.master, 1, random);
        f.rxLatencyMs = RxLatency(client, pty.master, kRxSamples, random);

        say("MQTT: a burst of " + std::to_string(kTxBurstLines) + " tx lines");
        f.tx = TxBurst(client, pty.master, kTxBurstLines);
        say("MQTT: a burst of " + std::to_string(kRxBurstLines) + " rx lines");
        DrainNow(pty.master);
        f.rx = RxBurst(client, pty.master, kRxBurstLines);
    }
    say("MQTT: stopping the server and the broker");
    f.exitStatus = server.Stop();
    broker.Stop();
    return f;
}

} // namespace

MqttFigures MeasureMqtt(const std::string &serverProgram, const std::string &brokerProgram,
                        const TempDirectory &directory, const RawPty &pty, std::mt19937_64 &random,
                        const std::function<void(const std::string &)> &say)
{
    try {
        return Measure(serverProgram, brokerProgram, directory, pty, random, say);
    } catch (const std::exception &error) {
        // Half a set of MQTT figures would read as a whole one: none, and why.
        MqttFigures none;
        none.skipped = std::string("MQTT rows left out: ") + error.what();
        return none;
    }
}
