#include "serial/serial_port.h"

#include "serial/serial_device_windows.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include <windows.h>

namespace {

// How often an open port asks the driver whether bytes have arrived or the device has
// gone: a COM handle gives the event loop no readiness to wait on. Each poll falls a little
// before the end of a period counted from the open, so that the link, whose ticks fall on
// those ends, reads what it finds at the tick that follows, not one period later.
constexpr qint64 kPollMs = 50;
constexpr qint64 kPollLeadMs = 5;

// The most bytes of one write. The driver finishes one within 256 characters' time (3072
// bits at most), well inside the time the link gives a line to show progress (4800 bits'
// time, 500 ms at 9600 bit/s), so a line that moves is seen to.
constexpr DWORD kWriteSize = 256;

// Sets `line` on the device, starting from the control block `had` it came with.
bool SetLineOn(HANDLE handle, DCB had, const SerialLineSettings &line, DWORD inputQueue)
{
    serial_device::SetLine(had, line, inputQueue);
    return ::SetCommState(handle, &had) != FALSE;
}

// Asks the driver for `line`. A driver that refuses it as a whole gets the default line,
// then each part of `line` that it takes alone, as a driver is asked on Linux. The line
// the device runs on.
SerialLineSettings ApplyLine(HANDLE handle, const DCB &had, const SerialLineSettings &line, DWORD inputQueue)
{
    if (SetLineOn(handle, had, line, inputQueue))
        return line;
    SerialLineSettings kept;
    SetLineOn(handle, had, kept, inputQueue);
    const std::function<void(SerialLineSettings &)> parts[] = {
        [&line](SerialLineSettings &asked) { asked.Speed = line.Speed; },
        [&line](SerialLineSettings &asked) {
            asked.DataBits = line.DataBits;
            asked.Parity = line.Parity;
            asked.StopBits = line.StopBits;
        },
        [&line](SerialLineSettings &asked) { asked.Flow = line.Flow; },
    };
    for (const auto &part : parts) {
        SerialLineSettings asked = kept;
        part(asked);
        if (asked != kept && SetLineOn(handle, had, asked, inputQueue))
            kept = asked;
    }
    return kept;
}

} // namespace

// The handle is overlapped, so that a write hands its bytes to the driver and returns at
// once, as a write into a terminal's output buffer does: Windows' serial drivers hold the
// bytes of a write in the write itself, and a write that is waited for holds the caller
// for the whole transmission. So the port keeps a few writes with the driver, each in a
// buffer of its own until the driver is done with it, and takes them back oldest first.
struct SerialPort::Device
{
    struct Write
    {
        OVERLAPPED overlapped{};
        std::array<char, kWriteSize> bytes{};
    };

    Device(DWORD inputQueue, DWORD outputQueue)
        : inputQueue(inputQueue)
        , outputQueue(outputQueue)
        , writes(std::max<DWORD>(1, outputQueue / kWriteSize))
    {
        read.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (Write &write : writes)
            write.overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Device()
    {
        if (read.hEvent)
            ::CloseHandle(read.hEvent);
        for (Write &write : writes) {
            if (write.overlapped.hEvent)
                ::CloseHandle(write.overlapped.hEvent);
        }
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Notes the failure of a call on the handle; the first one tells why the device is gone.
    void Fail(DWORD error)
    {
        if (failure == ERROR_SUCCESS)
            failure = error;
    }

    // Whether an overlapped call has begun, or done, its work; a failure is noted.
    bool Begun(BOOL result)
    {
        if (result)
            return true;
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_PENDING)
            return true;
        Fail(error);
        return false;
    }

    // Takes back, oldest first, the writes the driver has finished with.
    void TakeBackWrites()
    {
        while (pending > 0) {
            OVERLAPPED &oldest = writes[first].overlapped;
            if (!HasOverlappedIoCompleted(&oldest))
                return;
            DWORD sent = 0;
            if (!::GetOverlappedResult(handle, &oldest, &sent, FALSE))
                Fail(::GetLastError());
            first = (first + 1) % writes.size();
            --pending;
        }
    }

    // Hands the driver up to kWriteSize bytes at `data` in the next free write: the count
    // it took, 0 when it failed.
    DWORD StartWrite(const char *data, DWORD size)
    {
        Write &write = writes[(first + pending) % writes.size()];
        size = std::min(size, kWriteSize);
        std::copy(data, data + size, write.bytes.begin());
        const HANDLE event = write.overlapped.hEvent;
        write.overlapped = OVERLAPPED{};
        write.overlapped.hEvent = event;
        if (!Begun(::WriteFile(handle, write.bytes.data(), size, nullptr, &write.overlapped)))
            return 0;
        ++pending;
        return size;
    }

    // Waits for the driver to give back every write, cancelled first.
    void CancelWrites()
    {
        if (pending > 0)
            ::CancelIoEx(handle, nullptr);
        for (; pending > 0; --pending) {
            DWORD sent = 0;
            ::GetOverlappedResult(handle, &writes[first].overlapped, &sent, TRUE);
            first = (first + 1) % writes.size();
        }
    }

    // The driver's counts; false when the device does not answer. Clears the line errors
    // the driver has flagged, which never stop the data.
    bool Counts(COMSTAT &status) const
    {
        DWORD errors = 0;
        return handle != INVALID_HANDLE_VALUE && ::ClearCommError(handle, &errors, &status);
    }

    // The driver's counts, with the writes it has finished taken back; false once the
    // device has failed.
    bool Check(COMSTAT &status)
    {
        if (failure == ERROR_SUCCESS) {
            TakeBackWrites();
            if (!Counts(status))
                Fail(::GetLastError());
        }
        return failure == ERROR_SUCCESS;
    }

    const DWORD inputQueue;
    const DWORD outputQueue;
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED read{};
    // A ring: `pending` writes with the driver from `first` on. Never resized, as the
    // driver holds on to the writes' addresses.
    std::vector<Write> writes;
    size_t first = 0;
    size_t pending = 0;
    DWORD failure = ERROR_SUCCESS;
    QTimer *poll = nullptr;
    QElapsedTimer sinceOpen;

    // Starts the timer for the next poll.
    void SchedulePoll()
    {
        const qint64 now = sinceOpen.elapsed();
        qint64 due = (now / kPollMs + 1) * kPollMs - kPollLeadMs;
        if (due <= now)
            due += kPollMs;
        poll->start(int(due - now));
    }
};

SerialPort::SerialPort(qint64 inputBufferSize, qint64 outputBufferSize, QObject *parent)
    : QObject(parent)
    , m_device(std::make_unique<Device>(DWORD(inputBufferSize), DWORD(outputBufferSize)))
{
    m_device->poll = new QTimer(this);
    m_device->poll->setSingleShot(true);
    m_device->poll->setTimerType(Qt::PreciseTimer);
    connect(m_device->poll, &QTimer::timeout, this, [this] {
        // First, as what follows may close the port, which stops the timer.
        m_device->SchedulePoll();
        COMSTAT status{};
        if (!m_device->Check(status))
            Q_EMIT ErrorOccurred();
        else if (status.cbInQue > 0)
            Q_EMIT ReadyRead();
    });
}

SerialPort::~SerialPort()
{
    Close();
}

bool SerialPort::Open(const QString &device, const SerialLineSettings &line, QByteArray *why)
{
    if (IsOpen())
        return false;
    const std::wstring location = serial_device::SystemLocation(device).toStdWString();
    const HANDLE handle = ::CreateFileW(location.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (why)
            *why = serial_device::OpenFailure(::GetLastError());
        return false;
    }
    DCB had{};
    had.DCBlength = sizeof had;
    if (!::GetCommState(handle, &had)) {
        ::CloseHandle(handle);
        if (why)
            *why = "not a serial device";
        return false;
    }
    Device &port = *m_device;
    // A driver may keep queues of its own size: not looked at, as every later refusal.
    ::SetupComm(handle, port.inputQueue, port.outputQueue);
    const SerialLineSettings kept = ApplyLine(handle, had, line, port.inputQueue);
    // The control block raises both already; a pseudo-terminal under Wine, or a bare
    // three-wire adapter, refuses the modem lines, and the port works all the same.
    ::EscapeCommFunction(handle, SETDTR);
    if (kept.Flow != SerialFlow::RtsCts)
        ::EscapeCommFunction(handle, SETRTS);
    ::PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    // A read returns at once with what has arrived; a write waits for no time-out: it
    // stays with the driver until its bytes are out, and nobody waits for it.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    ::SetCommTimeouts(handle, &timeouts);
    DWORD errors = 0;
    ::ClearCommError(handle, &errors, nullptr);

    port.handle = handle;
    port.failure = ERROR_SUCCESS;
    port.sinceOpen.start();
    port.SchedulePoll();
    return true;
}

void SerialPort::Close()
{
    Device &port = *m_device;
    if (!IsOpen())
        return;
    port.poll->stop();
    port.CancelWrites();
    ::PurgeComm(port.handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    ::CloseHandle(port.handle);
    port.handle = INVALID_HANDLE_VALUE;
    port.failure = ERROR_SUCCESS;
}

bool SerialPort::IsOpen() const
{
    return m_device->handle != INVALID_HANDLE_VALUE;
}

qint64 SerialPort::Read(char *data, qint64 size)
{
    Device &port = *m_device;
    COMSTAT status{};
    if (!IsOpen() || size <= 0 || !port.Check(status) || status.cbInQue == 0)
        return 0;
    // Only what has arrived is asked for, so the read is done as soon as it starts.
    const DWORD wanted = DWORD(qMin<qint64>(size, status.cbInQue));
    const HANDLE event = port.read.hEvent;
    port.read = OVERLAPPED{};
    port.read.hEvent = event;
    DWORD got = 0;
    if (!port.Begun(::ReadFile(port.handle, data, wanted, nullptr, &port.read)))
        return 0;
    if (!::GetOverlappedResult(port.handle, &port.read, &got, TRUE)) {
        port.Fail(::GetLastError());
        return 0;
    }
    return got;
}

qint64 SerialPort::BytesAvailable() const
{
    COMSTAT status{};
    return m_device->Counts(status) ? status.cbInQue : 0;
}

qint64 SerialPort::WriteNow(const char *data, qint64 size)
{
    Device &port = *m_device;
    if (!IsOpen())
        return 0;
    port.TakeBackWrites();
    qint64 taken = 0;
    while (taken < size && port.failure == ERROR_SUCCESS && port.pending < port.writes.size()) {
        const DWORD started = port.StartWrite(data + taken, DWORD(qMin<qint64>(size - taken, kWriteSize)));
        if (started == 0)
            break;
        taken += started;
    }
    return taken;
}

qint64 SerialPort::OutputQueued() const
{
    COMSTAT status{};
    return m_device->Counts(status) ? status.cbOutQue : 0;
}

const char *SerialPort::GoneReason()
{
    COMSTAT status{};
    if (!IsOpen() || m_device->Check(status))
        return nullptr;
    return serial_device::GoneReason(m_device->failure);
}
