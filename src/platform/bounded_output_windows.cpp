#include "platform/bounded_output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <io.h>
#include <windows.h>

// A console or a pipe on Windows offers no write that returns at once when its reader has
// no room (a console even stops every write while text is being selected in it). So the
// blocking writes are a thread's of the object's own: AppendLine only fills the buffer,
// and the writer takes everything waiting whenever it is free, as one batch. Lines are
// dropped while the buffer is full and the writer is still busy with the batch before; the
// batch in its hands no longer counts toward the capacity. A regular file is written at
// once on the caller's thread, every line, as on Linux.

namespace {

// How long the destruction waits for a writer that is asked to stop.
constexpr DWORD kStopWaitMs = 200;

HANDLE HandleOf(int fd)
{
    const auto handle = HANDLE(::_get_osfhandle(fd));
    // -2: a descriptor of a program without a console, tied to nothing.
    return handle == HANDLE(intptr_t(-2)) ? INVALID_HANDLE_VALUE : handle;
}

bool IsValid(HANDLE handle)
{
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

// What the writer thread and the caller's thread share; the writer keeps it for as long as
// it runs, which may be past the object's end.
struct Shared {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::mutex mutex;
    std::condition_variable changed;
    QByteArray waiting;             // appended since the last hand-over
    QByteArray batch;               // in the writer's hands; empty while it is free
    qint64 dropped = 0;             // since the last notice
    bool gone = false;
    std::atomic<bool> stop = false;
};

// Writes all of `data`: false when the reader is gone (a closed pipe, a closed console) or
// the write was cancelled.
bool WriteAll(const Shared &shared, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size() && !shared.stop) {
        DWORD written = 0;
        const auto size = DWORD(qMin<qsizetype>(data.size() - done, MAXDWORD));
        if (!::WriteFile(shared.handle, data.constData() + done, size, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

} // namespace

struct BoundedOutput::Impl {
    // Hands what waits over: to the writer when it is free, or to a regular file at once.
    void HandOver();
    static DWORD WINAPI RunWriter(void *shared);

    qsizetype capacity = 0;
    bool file = false;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    HANDLE writer = nullptr;
};

BoundedOutput::BoundedOutput(int fd, qsizetype capacity, QObject *parent)
    : QObject(parent)
    , m_impl(std::make_unique<Impl>())
{
    Impl &d = *m_impl;
    Shared &s = *d.shared;
    d.capacity = capacity;
    s.handle = HandleOf(fd);
    ::SetLastError(NO_ERROR);       // a handle of no known type is still good
    const DWORD type = IsValid(s.handle) ? ::GetFileType(s.handle) : FILE_TYPE_UNKNOWN;
    if (!IsValid(s.handle) || (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR)) {
        s.gone = true;              // no output at all: lines go nowhere
        return;
    }
    d.file = type == FILE_TYPE_DISK;
    if (d.file)
        return;
    auto *param = new std::shared_ptr<Shared>(d.shared);
    d.writer = ::CreateThread(nullptr, 0, &Impl::RunWriter, param, 0, nullptr);
    if (!d.writer) {
        // A process that cannot start a thread is in deep trouble: its output may then
        // block, rather than be lost.
        delete param;
        d.file = true;
    }
}

BoundedOutput::~BoundedOutput()
{
    Impl &d = *m_impl;
    if (!d.writer)
        return;
    Shared &s = *d.shared;
    bool busy;
    {
        const std::lock_guard lock(s.mutex);
        s.stop = true;
        busy = !s.batch.isEmpty();
        s.changed.notify_all();
    }
    // A writer held up by a reader that takes nothing is asked to give up; should it not,
    // it is left to the process's end, with what it shares.
    if (busy)
        ::CancelSynchronousIo(d.writer);
    ::WaitForSingleObject(d.writer, kStopWaitMs);
    ::CloseHandle(d.writer);
}

DWORD WINAPI BoundedOutput::Impl::RunWriter(void *param)
{
    const std::shared_ptr<Shared> shared = std::move(*static_cast<std::shared_ptr<Shared> *>(param));
    delete static_cast<std::shared_ptr<Shared> *>(param);
    Shared &s = *shared;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&] { return s.stop || !s.batch.isEmpty(); });
        if (s.stop)
            return 0;
        const QByteArray batch = s.batch;
        lock.unlock();
        const bool written = WriteAll(s, batch);
        lock.lock();
        s.batch.clear();
        if (!written) {
            s.gone = true;          // nobody reads any more
            s.waiting.clear();
        } else if (!s.waiting.isEmpty()) {
            s.batch = std::exchange(s.waiting, {});
        } else if (s.dropped > 0) {
            // The reader caught up: say what it missed, after what it got.
            s.batch = DroppedNotice(std::exchange(s.dropped, 0)) + '\n';
        }
        s.changed.notify_all();
        if (s.gone)
            return 0;
    }
}

void BoundedOutput::Impl::HandOver()
{
    Shared &s = *shared;
    if (file) {
        const QByteArray lines = std::exchange(s.waiting, {});
        s.gone = !WriteAll(s, lines);
    } else if (s.batch.isEmpty()) {
        s.batch = std::exchange(s.waiting, {});
        s.changed.notify_all();
    }
}

bool BoundedOutput::SameStream(int first, int second)
{
    const HANDLE a = HandleOf(first);
    const HANDLE b = HandleOf(second);
    if (!IsValid(a) || !IsValid(b))
        return false;
    if (a == b)
        return true;
    const DWORD type = ::GetFileType(a);
    if (type != ::GetFileType(b))
        return false;
    if (type == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION x{}, y{};
        return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y)
            && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh
            && x.nFileIndexLow == y.nFileIndexLow;
    }
    // A process has one console, whatever handle leads to it. Two handles of one pipe (as
    // 2>&1 makes them) count as two streams: each then has its writer, and as a write on a
    // Windows pipe goes in whole, their lines do not cut each other.
    DWORD mode = 0;
    return type == FILE_TYPE_CHAR && ::GetConsoleMode(a, &mode) && ::GetConsoleMode(b, &mode);
}

qsizetype BoundedOutput::Pending() const
{
    Shared &s = *m_impl->shared;
    const std::lock_guard lock(s.mutex);
    return s.waiting.size() + s.batch.size();
}

qint64 BoundedOutput::DroppedLines() const
{
    Shared &s = *m_impl->shared;
    const std::lock_guard lock(s.mutex);
    return s.dropped;
}

void BoundedOutput::AppendLine(QByteArrayView text)
{
    Impl &d = *m_impl;
    Shared &s = *d.shared;
    const std::lock_guard lock(s.mutex);
    if (s.gone)
        return;
    const auto noRoom = [&] { return !s.waiting.isEmpty() && s.waiting.size() + text.size() + 1 > d.capacity; };
    if (noRoom())
        d.HandOver();
    // A line longer than the whole buffer still goes out when nothing waits: only a reader
    // that falls behind loses lines.
    if (noRoom()) {
        ++s.dropped;
        return;
    }
    s.waiting.append(text.data(), text.size());
    s.waiting.append('\n');
}

void BoundedOutput::Flush()
{
    Impl &d = *m_impl;
    Shared &s = *d.shared;
    const std::lock_guard lock(s.mutex);
    if (!s.gone && !s.waiting.isEmpty())
        d.HandOver();
}

void BoundedOutput::Drain(int timeoutMs)
{
    Flush();
    Shared &s = *m_impl->shared;
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return s.gone || (s.batch.isEmpty() && s.waiting.isEmpty()); });
}
