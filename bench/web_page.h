#pragma once

// What the benchmark needs of a browser to time the server's web console on loopback:
// single HTTP requests, the sign-in, and a page's WebSocket read as the page reads it (the
// page sends nothing on it, so nothing is ever masked). Every wait has a deadline.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpAnswer {
    int status = 0;
    std::string head;               // the status line and the headers
    std::string body;
    // The value of the first header called `name` (any letter case); empty when none.
    std::string Header(const std::string &name) const;
};

// One request on a connection of its own to 127.0.0.1:port, the answer read until the
// server closes it (it sends every answer with "Connection: close"). `headers` are extra
// lines, each ending in CR LF.
HttpAnswer HttpExchange(uint16_t port, const std::string &method, const std::string &path,
                        const std::string &headers, const std::string &body, int64_t deadline);

// Signs in as a page of http://127.0.0.1:port does; the session cookie's value. Throws
// BenchError unless the server answers 204 with the cookie.
std::string SignIn(uint16_t port, const std::string &password, int64_t deadline);

// A signed-in page's WebSocket (/ws).
class WebPage
{
public:
    // Opens it with the session's cookie and the page's own Origin. Throws BenchError
    // unless the server answers 101.
    WebPage(uint16_t port, const std::string &session, int64_t deadline);
    ~WebPage();
    WebPage(const WebPage &) = delete;
    WebPage &operator=(const WebPage &) = delete;

    int Fd() const { return m_fd; }
    // Reads what the socket holds now, without waiting. Throws when the server ended it.
    void ReadAvailable();
    // The payload of the next whole text frame read so far; false when none is complete.
    // Pings are passed over; a close frame throws.
    bool TakeText(std::string &text);

private:
    int m_fd = -1;
    std::string m_in;               // bytes read and not yet taken, from m_at on
    size_t m_at = 0;
};

// Reads pages on a thread of its own, as browsers would while the tool measures something
// else, and counts for each the text frames that contain `marker`.
class PageDrain
{
public:
    PageDrain(std::vector<WebPage *> pages, std::string marker);
    ~PageDrain();
    PageDrain(const PageDrain &) = delete;
    PageDrain &operator=(const PageDrain &) = delete;

    // Waits until every page has had `count` frames with the marker. Throws BenchError on
    // the deadline, or when reading a page failed.
    void WaitForMarked(size_t count, int64_t deadline) const;

private:
    void Run();

    std::vector<WebPage *> m_pages;
    std::string m_marker;
    std::atomic<bool> m_stop = false;
    mutable std::mutex m_mutex;
    std::vector<size_t> m_marked;
    std::string m_error;
    std::thread m_thread;
};
