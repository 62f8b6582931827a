#include "web_figures.h"

#include "io_wait.h"
#include "processes.h"
#include "targets.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <poll.h>

namespace {

// How much each figure samples: together some 28 s, most of it the controller's bytes,
// bound to the server's 50 ms serial poll, and the relay figures taken again.
constexpr int kLoads = 100;
constexpr int kLogWarmUp = 50;
constexpr int kLogSamples = 500;
constexpr int kRxSamples = 200;
constexpr int64_t kPollPeriod = 50 * kMs;       // the rx samples fall at every phase of it
constexpr int kPages = 10;
constexpr int kFlowLines = 200;
constexpr int64_t kFlowPause = 5 * kMs;         // the log flowing "a little": 200 lines a second
constexpr int64_t kSettle = 500 * kMs;
constexpr int64_t kSampleDeadline = 2 * kSecond;
constexpr int64_t kStepDeadline = 10 * kSecond;

const char *const kPageFiles[] = {"/", "/app.js", "/app.css", "/favicon.svg"};

// The size of `data` compressed as a server would send it with Content-Encoding: gzip.
size_t GzipSize(const std::string &data)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw BenchError("zlib: cannot start a gzip stream");
    std::string out(deflateBound(&stream, uLong(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const size_t size = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw BenchError("zlib: gzip did not finish");
    return size;
}

void FirstLoads(uint16_t port, WebFigures &f)
{
    for (int load = 0; load < kLoads; ++load) {
        const int64_t start = NowNs();
        for (const char *path : kPageFiles) {
            const HttpAnswer answer = HttpExchange(port, "GET", path, {}, {}, start + kStepDeadline);
            if (answer.status != 200)
                throw BenchError(std::string("GET ") + path + ": answered " + std::to_string(answer.status));
            if (load == 0) {
                f.files.push_back({path, answer.body.size(), GzipSize(answer.body)});
                f.headBytes += answer.head.size() + 2;
                f.compressedByServer = f.compressedByServer || !answer.Header("Content-Encoding").empty();
            }
        }
        f.loadMs.push_back(double(NowNs() - start) / double(kMs));
    }
}

// Takes the page's frames read so far until one holds both texts; false when none did.
bool TakeFrameWith(WebPage &page, const std::string &text, const std::string &type)
{
    std::string frame;
    while (page.TakeText(frame)) {
        if (frame.find(text) != std::string::npos && frame.find(type) != std::string::npos)
            return true;
    }
    return false;
}

// Reads the page's frames until one holds both texts.
void WaitForFrame(WebPage &page, const std::string &text, const std::string &type, int64_t deadline)
{
    while (!TakeFrameWith(page, text, type)) {
        if (!WaitReady(page.Fd(), POLLIN, deadline))
            throw BenchError("the page's WebSocket: timed out waiting for '" + text + "'");
        page.ReadAvailable();
    }
}

// Controller bytes written at the pty, each after a pause drawn from one polling period.
// For each, in milliseconds: the time until its rx frame had been read from the page, and
// how much later than the logged-in client's copy of the same bytes that was (the server's
// serial poll is the same for both; the rest is the web console's way to the page).
void RxLatency(WebPage &page, int client, int master, int count, std::mt19937_64 &random,
               std::vector<double> &toPage, std::vector<double> &behindClient)
{
    std::uniform_int_distribution<int64_t> pause(0, kPollPeriod - 1);
    char text[32];
    for (int i = 0; i < count; ++i) {
        SleepNs(pause(random));
        std::snprintf(text, sizeof text, "W%06d", i);
        const std::string bytes = std::string(text) + "\r\n";
        const int64_t start = NowNs();
        const int64_t deadline = start + kSampleDeadline;
        WriteAll(master, bytes, deadline, "controller bytes at the pty");
        int64_t atPage = 0, atClient = 0;
        while (!atPage || !atClient) {
            if (!atPage && TakeFrameWith(page, std::string("\"") + text, "\"type\":\"rx\"")) {
                atPage = NowNs();
                continue;
            }
            if (NowNs() >= deadline)
                throw BenchError(std::string("controller bytes ") + text + ": timed out waiting for "
                                 + (atPage ? "the client" : "the page"));
            pollfd fds[] = {{page.Fd(), short(atPage ? 0 : POLLIN), 0}, {client, short(atClient ? 0 : POLLIN), 0}};
            if (::poll(fds, 2, 10) < 0 && errno != EINTR)
                ThrowErrno("poll the page and the client");
            if (fds[0].revents)
                page.ReadAvailable();
            if (fds[1].revents && !atClient) {
                Expect(client, bytes, deadline, "controller bytes at the client");
                atClient = NowNs();
            }
        }
        toPage.push_back(double(atPage - start) / double(kMs));
        behindClient.push_back(double(atPage - atClient) / double(kMs));
    }
}

// A logged-in client's lines, one after the other, each timed until its log frame
// "Received : '...'" has been read from the page; in microseconds. What the server writes
// to the controller is dropped between samples.
std::vector<double> LogLatency(WebPage &page, int client, int master, int count)
{
    std::vector<double> samples;
    char text[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "L%06d", i);
        const int64_t start = NowNs();
        WriteAll(client, std::string(text) + "\r\n", start + kSampleDeadline, "a client's line");
        WaitForFrame(page, std::string("Received : '") + text + "'", "\"type\":\"log\"",
                     start + kSampleDeadline);
        samples.push_back(double(NowNs() - start) / double(kUs));
        DrainNow(master);
    }
    return samples;
}

// The server's resident memory with kPages signed-in pages open, each read as a browser
// reads it, once a client's kFlowLines lines have reached every one of them through the log.
int64_t ResidentWithPages(ServerTarget &server, uint16_t port, int master)
{
    const int64_t deadline = NowNs() + kStepDeadline;
    std::vector<std::unique_ptr<WebPage>> pages;
    std::vector<WebPage *> reading;
    for (int i = 0; i < kPages; ++i) {
        pages.push_back(std::make_unique<WebPage>(port, SignIn(port, ServerTarget::kPassword, deadline), deadline));
        reading.push_back(pages.back().get());
    }
    PageDrain drain(reading, "Received : 'F");
    Fd client(server.Login(deadline));
    char line[64];
    for (int i = 0; i < kFlowLines; ++i) {
        std::snprintf(line, sizeof line, "F%06d light kitchen on\r\n", i);
        WriteAll(client.Get(), line, deadline, "a line for the log");
        DrainNow(master);
        SleepNs(kFlowPause);
    }
    drain.WaitForMarked(kFlowLines, deadline);
    SleepNs(200 * kMs);
    return ResidentKiB(server.Pid());
}

void Measure(const std::string &program, const TempDirectory &directory, const RawPty &pty,
             std::mt19937_64 &random, const std::function<void(const std::string &)> &say,
             const std::function<void(int client)> &relay, WebFigures &f)
{
    FlushPty(pty);
    ServerTarget server(program, directory, pty.slavePath);
    const uint16_t port = EnableWebConsole(server);
    say("web console: starting " + program + " with [WEB] PORT=" + std::to_string(port));
    server.Start(NowNs() + kStepDeadline);
    SleepNs(kSettle);
    f.idleKiB = ResidentKiB(server.Pid());

    say("web console: " + std::to_string(kPages) + " signed-in pages while the log flows");
    f.pagesKiB = ResidentWithPages(server, port, pty.master);

    say("web console: the page's first load, " + std::to_string(kLoads) + " times");
    FirstLoads(port, f);

    {
        const int64_t deadline = NowNs() + kStepDeadline;
        WebPage page(port, SignIn(port, ServerTarget::kPassword, deadline), deadline);
        Fd client(server.Login(deadline));
        say("web console: a client's line until its log frame on the page");
        LogLatency(page, client.Get(), pty.master, kLogWarmUp);
        f.logUs = LogLatency(page, client.Get(), pty.master, kLogSamples);
        say("web console: controller bytes until their rx frame on the page");
        std::vector<double> warmUp, warmUpBehind;
        RxLatency(page, client.Get(), pty.master, 1, random, warmUp, warmUpBehind);
        RxLatency(page, client.Get(), pty.master, kRxSamples, random, f.rxMs, f.rxBehindClientMs);
    }
    {
        const int64_t deadline = NowNs() + kStepDeadline;
        const OpenPage page(port, deadline);
        Fd client(server.Login(deadline));
        relay(client.Get());
    }
    say("web console: stopping");
    f.exitStatus = server.Stop();
}

} // namespace

uint16_t EnableWebConsole(ServerTarget &server)
{
    const uint16_t port = FreeTcpPort();
    server.AddSettings("[WEB]\r\nPORT=" + std::to_string(port) + "\r\nBIND=127.0.0.1\r\n");
    return port;
}

OpenPage::OpenPage(uint16_t port, int64_t deadline)
    : m_page(port, SignIn(port, ServerTarget::kPassword, deadline), deadline)
    , m_drain({&m_page}, {})
{
}

void MeasureWeb(const std::string &program, const TempDirectory &directory, const RawPty &pty,
                std::mt19937_64 &random, const std::function<void(const std::string &)> &say,
                const std::function<void(int client)> &relay, WebFigures &figures)
{
    try {
        Measure(program, directory, pty, random, say, relay, figures);
    } catch (const std::exception &error) {
        // Half a set of web figures would read as a whole one: none, and why.
        figures.skipped = std::string("web console rows left out: ") + error.what();
    }
}
