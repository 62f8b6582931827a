#pragma once

#include "web/console_feed.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

struct mg_connection;

// The pages' open WebSockets. Each has a writer thread of its own that sends it the feed
// as it grows, so a page that stops reading holds up nobody but itself: its writer waits
// on its socket while the others go on, and what it misses beyond what the feed keeps is
// gone (the feed is its bounded queue). A writer whose page's session has ended closes
// the WebSocket. Each socket also holds one of civetweb's worker threads, hence kMax.
class PageSockets
{
public:
    static constexpr int kMax = 12;
    using SessionCheck = std::function<bool(const QByteArray &token)>;

    PageSockets(ConsoleFeed &feed, SessionCheck sessionOpen);
    ~PageSockets();     // waits for every writer

    bool Full() const;
    // A page's WebSocket is ready: its writer starts with the log kept so far and the
    // controller's bytes from now on. False, with nothing started, when kMax are open.
    bool Add(mg_connection *connection, const QByteArray &token);
    // Its connection is closing: its writer is stopped and waited for.
    void Remove(const mg_connection *connection);
    // Tells every writer to stop, without waiting: one may be in a write to a page that
    // reads nothing, which only civetweb's stop ends. The WebSockets stay for civetweb to
    // close; what is left is waited for when this goes.
    void Halt();

private:
    struct Writer {
        mg_connection *connection;
        QByteArray token;
        std::atomic<bool> stop = false;
        std::thread thread;
    };
    void Run(Writer &writer, quint64 rxFrom);
    static void Stop(Writer &writer, ConsoleFeed &feed);

    ConsoleFeed &m_feed;
    SessionCheck m_sessionOpen;
    mutable std::mutex m_mutex;
    std::list<std::unique_ptr<Writer>> m_writers;
    int m_count = 0;
};
