#include "web/page_sockets.h"

#include <civetweb.h>

#include <chrono>

namespace {

// How long a writer sleeps when nothing comes: the time a page whose session ended keeps
// its WebSocket at most.
constexpr std::chrono::milliseconds kIdle{1000};

} // namespace

PageSockets::PageSockets(ConsoleFeed &feed, SessionCheck sessionOpen)
    : m_feed(feed), m_sessionOpen(std::move(sessionOpen))
{
}

PageSockets::~PageSockets()
{
    Halt();
    std::lock_guard lock(m_mutex);
    for (const auto &writer : m_writers) {
        if (writer->thread.joinable())
            writer->thread.join();
    }
}

bool PageSockets::Full() const
{
    std::lock_guard lock(m_mutex);
    return m_count >= kMax;
}

bool PageSockets::Add(mg_connection *connection, const QByteArray &token)
{
    auto writer = std::make_unique<Writer>();
    writer->connection = connection;
    writer->token = token;
    Writer &started = *writer;
    std::lock_guard lock(m_mutex);
    if (m_count >= kMax)
        return false;
    const quint64 rxFrom = m_feed.End();
    started.thread = std::thread([this, &started, rxFrom] { Run(started, rxFrom); });
    m_writers.push_back(std::move(writer));
    ++m_count;
    return true;
}

void PageSockets::Remove(const mg_connection *connection)
{
    std::unique_ptr<Writer> gone;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_writers.begin(); it != m_writers.end(); ++it) {
            if ((*it)->connection == connection) {
                gone = std::move(*it);
                m_writers.erase(it);
                --m_count;
                break;
            }
        }
    }
    if (gone)
        Stop(*gone, m_feed);
}

void PageSockets::Halt()
{
    std::lock_guard lock(m_mutex);
    for (const auto &writer : m_writers)
        writer->stop = true;
    m_feed.Wake();
}

void PageSockets::Stop(Writer &writer, ConsoleFeed &feed)
{
    writer.stop = true;
    feed.Wake();
    if (writer.thread.joinable())
        writer.thread.join();
}

void PageSockets::Run(Writer &writer, quint64 rxFrom)
{
    quint64 next = 0;
    while (!writer.stop) {
        if (!m_sessionOpen(writer.token)) {
            mg_websocket_write(writer.connection, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
            return;
        }
        for (const QByteArray &frame : m_feed.Since(next, rxFrom)) {
            if (writer.stop)
                return;
            if (mg_websocket_write(writer.connection, MG_WEBSOCKET_OPCODE_TEXT, frame.constData(),
                                   size_t(frame.size())) <= 0)
                return;     // the page is gone; civetweb ends its connection
        }
        m_feed.WaitFor(next, kIdle);
    }
}
