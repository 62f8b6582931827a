/*
 * Keeps two bounded queues of recent entries for web console pages, log texts and received bytes,
 * under one mutex. Every entry takes the next number from one shared counter. Each queue is
 * trimmed to its count, and both together to a byte budget by dropping the oldest entry across
 * them. Since hands a page every entry from its cursor on, in number order and in size-capped
 * batches, as JSON frames. WaitFor blocks a page until a newer entry arrives or Wake is called.
 */
#include "web/console_feed.h"

#include <algorithm>
#include <vector>

namespace {

// {"text":"...","type":"..."}: the keys in the order a JSON writer sorts them. The bytes are
// read as Latin-1 and written as UTF-8, with what JSON must escape escaped; built by hand in
// one allocation, since every page's writer builds every entry's frame.
QByteArray Frame(const char *type, const QByteArray &text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    QByteArray frame;
    // Room for the text, an eighth more for escapes and 32 bytes for the fixed parts and the type:
    // an 80-byte text reserves 122.
    frame.reserve(text.size() + text.size() / 8 + 32);
    frame.append("{\"text\":\"");
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        switch (c) {
        case '"':
            frame.append("\\\"");
            break;
        case '\\':
            frame.append("\\\\");
            break;
        case '\n':
            frame.append("\\n");
            break;
        case '\r':
            frame.append("\\r");
            break;
        case '\t':
            frame.append("\\t");
            break;
        default:
            if (c < 0x20) {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                frame.append(escaped, sizeof escaped);
            } else if (c >= 0x80) {
                // A byte of 0x80 or more is its Latin-1 code point written as two UTF-8 bytes:
                // 0xe9 becomes 0xc3 0xa9.
                frame.append(char(0xc0 | (c >> 6)));
                frame.append(char(0x80 | (c & 0x3f)));
            } else {
                frame.append(byte);
            }
        }
    }
    frame.append("\",\"type\":\"");
    frame.append(type);
    frame.append("\"}");
    return frame;
}

} // namespace

void ConsoleFeed::AppendLog(const QByteArray &text)
{
    Append(m_log, kLogKept, text);
}

void ConsoleFeed::AppendRx(const QByteArray &bytes)
{
    Append(m_rx, kRxKept, bytes);
}

void ConsoleFeed::SetMaxBytes(qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    m_maxBytes = bytes;
    while (m_bytes > m_maxBytes)
        DropOldest();
}

qint64 ConsoleFeed::MaxBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_maxBytes;
}

void ConsoleFeed::Append(std::deque<Entry> &entries, qsizetype kept, const QByteArray &text)
{
    // Cut before the lock: a megabyte's line costs the core no copy and a page no frame.
    const QByteArray shown = text.size() <= kShownBytes
        ? text
        : text.first(kShownBytes) + "... (" + QByteArray::number(text.size()) + " bytes)";
    std::lock_guard lock(m_mutex);
    // One counter numbers both queues, so numbers rise in the order entries were added across log
    // and rx.
    entries.push_back({m_end++, shown});
    m_bytes += shown.size();
    // Each append adds one entry, so one removal keeps the queue at its count.
    if (qsizetype(entries.size()) > kept) {
        m_bytes -= entries.front().text.size();
        entries.pop_front();
    }
    // The new entry itself goes if the others are gone and it alone exceeds the budget.
    while (m_bytes > m_maxBytes)
        DropOldest();
}

void ConsoleFeed::DropOldest()
{
    // The queue whose front has the lower number holds the oldest entry.
    const bool logFirst = !m_log.empty() && (m_rx.empty() || m_log.front().number < m_rx.front().number);
    std::deque<Entry> &entries = logFirst ? m_log : m_rx;
    if (entries.empty())
        return;
    m_bytes -= entries.front().text.size();
    entries.pop_front();
}

QList<QByteArray> ConsoleFeed::Since(quint64 &next, quint64 rxFrom) const
{
    std::unique_lock lock(m_mutex);
    const auto from = [](const std::deque<Entry> &entries, quint64 number) {
        // Numbers rise within each queue, so a binary search finds the first entry at or past the
        // cursor; a cursor that points at dropped entries starts at the oldest one kept.
        return std::lower_bound(entries.cbegin(), entries.cend(), number,
                                [](const Entry &e, quint64 n) { return e.number < n; });
    };
    auto log = from(m_log, next);
    // rxFrom skips only received bytes; log entries still start at next.
    auto rx = from(m_rx, qMax(next, rxFrom));
    // Copies under the lock (they share their bytes); encoded after it.
    std::vector<std::pair<const char *, QByteArray>> taken;
    qint64 bytes = 0;
    next = m_end;
    while (log != m_log.cend() || rx != m_rx.cend()) {
        const bool fromLog = rx == m_rx.cend() || (log != m_log.cend() && log->number < rx->number);
        const Entry &entry = fromLog ? *log : *rx;
        // Checked before taking, so a batch holds at least one entry and may pass kBatchBytes by
        // its last one.
        if (bytes >= kBatchBytes) {
            next = entry.number;    // the rest at the next call
            break;
        }
        taken.emplace_back(fromLog ? "log" : "rx", entry.text);
        bytes += entry.text.size();
        ++(fromLog ? log : rx);
    }
    lock.unlock();

    QList<QByteArray> frames;
    frames.reserve(qsizetype(taken.size()));
    for (const auto &[type, text] : taken)
        frames.append(Frame(type, text));
    return frames;
}

void ConsoleFeed::WaitFor(quint64 next, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    const quint64 wakes = m_wakes;
    // Returns once an entry numbered next or later has been added, Wake has been called since the
    // wait began, or the timeout passes; the caller is not told which.
    m_added.wait_for(lock, timeout, [&] { return m_end > next || m_wakes != wakes; });
}

void ConsoleFeed::Wake()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_wakes;
    }
    m_added.notify_all();
}

quint64 ConsoleFeed::End() const
{
    std::lock_guard lock(m_mutex);
    return m_end;
}
