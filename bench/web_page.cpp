/*
 * Speaks HTTP/1.1 and WebSocket to the web console on loopback. HttpExchange sends one request per
 * connection and reads the answer until the server closes it. SignIn posts the password and
 * returns the session cookie's value. WebPage upgrades a connection with that cookie and then
 * buffers incoming bytes in m_in, with m_at marking the first byte not yet parsed. ReadAvailable
 * appends whatever is readable and TakeText cuts whole text frames from the buffer. PageDrain runs
 * a thread that polls its pages and counts the text frames holding its marker. WaitForMarked
 * checks those counts under the mutex.
 */
#include "web_page.h"

#include "io_wait.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

const char kCookie[] = "ha_session";
const std::string kEndOfHead = "\r\n\r\n";

std::string Host(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// The Origin a page served from that host sends.
std::string Origin(uint16_t port)
{
    return "http://" + Host(port);
}

std::string FormEncoded(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        // The unreserved characters pass through and every other byte becomes %XX, so a space
        // gives "%20" and "+" gives "%2B".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            char escape[4];
            // Four bytes hold "%XX" and the terminator.
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

// WebSocket opcodes (RFC 6455).
constexpr unsigned kText = 0x1;
constexpr unsigned kClose = 0x8;

} // namespace

std::string HttpAnswer::Header(const std::string &name) const
{
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        return text;
    };
    // The leading CR LF makes only a name at the start of a line match, never the status line.
    // Both sides are lowercased, so matching ignores case. The first matching header wins.
    const std::string key = "\r\n" + lower(name) + ":";
    // Lowercasing keeps the length, so the index found also applies to `head`. The value comes
    // back in its original case.
    const size_t at = lower(head).find(key);
    if (at == std::string::npos)
        return {};
    size_t from = at + key.size();
    while (from < head.size() && head[from] == ' ')
        ++from;
    // `head` keeps its final CR LF, so the last header's value also finds its end.
    return head.substr(from, head.find("\r\n", from) - from);
}

HttpAnswer HttpExchange(uint16_t port, const std::string &method, const std::string &path,
                        const std::string &headers, const std::string &body, int64_t deadline)
{
    const std::string what = method + " " + path;
    const int fd = ConnectLoopback(port, deadline);
    std::string reply;
    try {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + Host(port) + "\r\n" + headers;
        // A POST always carries Content-Length, even with an empty body.
        if (!body.empty() || method == "POST")
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        WriteAll(fd, request + "\r\n" + body, deadline, what);
        reply = ReadToEnd(fd, deadline, what);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    const size_t end = reply.find(kEndOfHead);
    HttpAnswer answer;
    // The status comes from "HTTP/1.x NNN". A reply without a blank line or without a readable
    // status throws.
    if (end == std::string::npos || std::sscanf(reply.c_str(), "HTTP/1.%*d %d", &answer.status) != 1)
        throw BenchError(what + ": no HTTP answer");
    // Keeps the CR LF of the last header, which Header relies on.
    answer.head = reply.substr(0, end + 2);
    // The body is everything after the blank line. Nothing here trims it to Content-Length or
    // decodes chunks.
    answer.body = reply.substr(end + kEndOfHead.size());
    return answer;
}

std::string SignIn(uint16_t port, const std::string &password, int64_t deadline)
{
    const HttpAnswer answer = HttpExchange(
        port, "POST", "/signin",
        "Origin: " + Origin(port) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
        "password=" + FormEncoded(password), deadline);
    const std::string cookie = answer.Header("Set-Cookie");
    const std::string prefix = std::string(kCookie) + "=";
    // Requires 204 and a Set-Cookie that starts with "ha_session=".
    if (answer.status != 204 || cookie.rfind(prefix, 0) != 0)
        throw BenchError("sign-in: answered " + std::to_string(answer.status) + ", cookie '" + cookie + "'");
    // Takes the value up to the first ';', or to the end if there is none: "ha_session=abc;
    // Path=/" gives "abc".
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

WebPage::WebPage(uint16_t port, const std::string &session, int64_t deadline)
    : m_fd(ConnectLoopback(port, deadline))
{
    try {
        // The key is the example nonce of RFC 6455: the answer's accept value is not checked.
        WriteAll(m_fd,
                 "GET /ws HTTP/1.1\r\nHost: " + Host(port) + "\r\nOrigin: " + Origin(port)
                     + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: "
                     + kCookie + "=" + session + "\r\n\r\n",
                 deadline, "WebSocket upgrade");
        size_t end = std::string::npos;
        // A read here may also take frames sent right after the head. They stay in m_in beyond
        // m_at.
        while ((end = m_in.find(kEndOfHead)) == std::string::npos) {
            if (!WaitReady(m_fd, POLLIN, deadline))
                throw BenchError("WebSocket upgrade: no answer");
            ReadAvailable();
        }
        if (m_in.rfind("HTTP/1.1 101", 0) != 0)
            throw BenchError("WebSocket upgrade: answered '" + m_in.substr(0, m_in.find("\r\n")) + "'");
        // Skips the head, so TakeText starts at the first frame.
        m_at = end + kEndOfHead.size();
    } catch (...) {
        ::close(m_fd);
        throw;
    }
}

WebPage::~WebPage()
{
    ::close(m_fd);
}

void WebPage::ReadAvailable()
{
    // The buffer is emptied only when everything in it has been taken. A partly received frame is
    // kept.
    if (m_at > 0 && m_at == m_in.size()) {
        m_in.clear();
        m_at = 0;
    }
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n > 0) {
            m_in.append(chunk, size_t(n));
            continue;
        }
        // End of file throws, so a closed connection reaches whoever is reading the page.
        if (n == 0)
            throw BenchError("the page's WebSocket: the server ended the connection");
        if (errno == EINTR)
            continue;
        // The loop relies on the socket reporting EAGAIN when it has nothing more to read.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        ThrowErrno("the page's WebSocket");
    }
}

bool WebPage::TakeText(std::string &text)
{
    for (;;) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(m_in.data()) + m_at;
        const size_t have = m_in.size() - m_at;
        if (have < 2)
            return false;
        // Frames from the server must not be masked, so no masking key is handled.
        if (bytes[1] & 0x80)
            throw BenchError("the page's WebSocket: the server masked a frame");
        uint64_t length = bytes[1] & 0x7f;
        size_t head = 2;
        // 126 means a 16-bit length and 127 a 64-bit one, both big-endian. The bytes 0x7E 0x01
        // 0x00 give 256 with a 4-byte head.
        if (length >= 126) {
            const size_t width = length == 126 ? 2 : 8;
            if (have < 2 + width)
                return false;
            length = 0;
            for (size_t i = 0; i < width; ++i)
                length = length << 8 | bytes[2 + i];
            head += width;
        }
        // An incomplete frame leaves m_at where it is, so the next call parses the frame again
        // after more reads.
        if (have - head < length)
            return false;
        const unsigned opcode = bytes[0] & 0x0f;
        if (opcode == kClose)
            throw BenchError("the page's WebSocket: the server closed it");
        // The FIN bit must be set on a text frame, because continuation frames are not joined.
        if (opcode == kText && !(bytes[0] & 0x80))
            throw BenchError("the page's WebSocket: a text frame in pieces");
        const size_t start = m_at + head;
        m_at = start + size_t(length);
        // Other frames, such as ping, binary or continuation, are skipped and the loop goes on to
        // the next.
        if (opcode == kText) {
            text.assign(m_in, start, size_t(length));
            // Taken frames are dropped once they outweigh what is left.
            if (m_at > 65536 && m_at * 2 > m_in.size()) {
                m_in.erase(0, m_at);
                m_at = 0;
            }
            return true;
        }
    }
}

PageDrain::PageDrain(std::vector<WebPage *> pages, std::string marker)
    : m_pages(std::move(pages))
    , m_marker(std::move(marker))
    , m_marked(m_pages.size(), 0)
{
    // Started last, after every member Run uses has been initialised.
    m_thread = std::thread([this] { Run(); });
}

PageDrain::~PageDrain()
{
    // Run sees the flag at the latest after its 50 ms poll, so the join waits about that long.
    m_stop = true;
    m_thread.join();
}

void PageDrain::WaitForMarked(size_t count, int64_t deadline) const
{
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_error.empty())
                throw BenchError(m_error);
            // Every page must reach `count`. With no pages, all_of is true and the wait returns at
            // once.
            if (std::all_of(m_marked.begin(), m_marked.end(), [count](size_t n) { return n >= count; }))
                return;
        }
        if (NowNs() >= deadline)
            throw BenchError("pages: timed out waiting for " + std::to_string(count) + " frames with '"
                             + m_marker + "'");
        SleepNs(2 * kMs);
    }
}

void PageDrain::Run()
{
    std::vector<pollfd> fds;
    for (const WebPage *page : m_pages)
        fds.push_back({page->Fd(), POLLIN, 0});
    std::string text;
    try {
        while (!m_stop) {
            // The 50 ms timeout lets the loop notice m_stop even when no frames arrive.
            if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR)
                ThrowErrno("poll the pages");
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                // Throws BenchError when a page's connection ends. That ends the thread, and the
                // message is stored for WaitForMarked.
                m_pages[i]->ReadAvailable();
                size_t marked = 0;
                while (m_pages[i]->TakeText(text))
                    marked += text.find(m_marker) != std::string::npos ? 1 : 0;
                std::lock_guard lock(m_mutex);
                // The lock covers only the addition, so WaitForMarked never waits on a read.
                m_marked[i] += marked;
            }
        }
    } catch (const BenchError &error) {
        std::lock_guard lock(m_mutex);
        // From here on the thread has stopped and every WaitForMarked call rethrows this message.
        m_error = error.what();
    }
}
