#include "serial/serial_port.h"

#include "serial/serial_device_windows.h"

#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

#include <windows.h>

namespace {

// How often an open port asks the driver whether bytes have arrived or the device has
// gone: a COM handle gives the event loop no readiness to wait on.
constexpr int kPollMs = 50;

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
// for the whole transmission.
struct SerialPort::Device
{
    Device(DWORD inputQueue, DWORD outputQueue)
        : inputQueue(inputQueue)
        , outputQueue(outputQueue)
        , writeBuffer(outputQueue)
        , readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
        , writeEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~Device()
    {
        if (readEvent)
            ::CloseHandle(readEvent);
        if (writeEvent)
            ::CloseHandle(writeEvent);
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Notes the failure of a call on the handle; the first one tells why the device is gone.
    void Fail(DWORD error)
    {
        if (failure == ERROR_SUCCESS)
            failure = error;
    }

    // Takes the result of a write the driver has finished with; false while it has not.
    bool WriteDone()
    {
        if (!writing)
            return true;
        if (!HasOverlappedIoCompleted(&write))
            return false;
        writing = false;
        DWORD sent = 0;
        if (!::GetOverlappedResult(handle, &write, &sent, FALSE))
            Fail(::GetLastError());
        return true;
    }

    // The driver's counts; false when the device does not answer. Clears the line errors
    // the driver has flagged, which never stop the data.
    bool Counts(COMSTAT &status) const
    {
        DWORD errors = 0;
        return handle != INVALID_HANDLE_VALUE && ::ClearCommError(handle, &errors, &status);
    }

    // The driver's counts and the outcome of a write it has finished; false once the
    // device has failed.
    bool Check(COMSTAT &status)
    {
        if (failure == ERROR_SUCCESS) {
            WriteDone();
            if (!Counts(status))
                Fail(::GetLastError());
        }
        return failure == ERROR_SUCCESS;
    }

    const DWORD inputQueue;
    const DWORD outputQueue;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The bytes of the write the driver has, until it is done with them.
    std::vector<char> writeBuffer;
    OVERLAPPED read{};
    OVERLAPPED write{};
    const HANDLE readEvent;
    const HANDLE writeEvent;
    bool writing = false;
    DWORD failure = ERROR_SUCCESS;
    QTimer *poll = nullptr;
};

SerialPort::SerialPort(qint64 inputBufferSize, qint64 outputBufferSize, QObject *parent)
    : QObject(parent)
    , m_device(std::make_unique<Device>(DWORD(inputBufferSize), DWORD(outputBufferSize)))
{
    m_device->poll = new QTimer(this);
    m_device->poll->setInterval(kPollMs);
    m_device->poll->setTimerType(Qt::PreciseTimer);
    connect(m_device->poll, &QTimer::timeout, this, [this] {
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
    port.writing = false;
    port.poll->start();
    return true;
}

void SerialPort::Close()
{
    Device &port = *m_device;
    if (!IsOpen())
        return;
    port.poll->stop();
    if (port.writing) {
        // The driver gives the buffer back at once when asked; it must not be freed before.
        ::CancelIoEx(port.handle, &port.write);
        DWORD sent = 0;
        ::GetOverlappedResult(port.handle, &port.write, &sent, TRUE);
        port.writing = false;
    }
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
    port.read = OVERLAPPED{};
    port.read.hEvent = port.readEvent;
    DWORD got = 0;
    if (!::ReadFile(port.handle, data, wanted, nullptr, &port.read) && ::GetLastError() != ERROR_IO_PENDING) {
        port.Fail(::GetLastError());
        return 0;
    }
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

// One write at a time is with the driver: the next is taken once the driver is done with
// it, so bytes go out in the order they were taken.
qint64 SerialPort::WriteNow(const char *data, qint64 size)
{
    Device &port = *m_device;
    if (!IsOpen() || size <= 0 || !port.WriteDone() || port.failure != ERROR_SUCCESS)
        return 0;
    const DWORD count = DWORD(qMin<qint64>(size, qint64(port.writeBuffer.size())));
    std::copy(data, data + count, port.writeBuffer.begin());
    port.write = OVERLAPPED{};
    port.write.hEvent = port.writeEvent;
    if (::WriteFile(port.handle, port.writeBuffer.data(), count, nullptr, &port.write)) {
        DWORD sent = 0;
        ::GetOverlappedResult(port.handle, &port.write, &sent, FALSE);
        return sent;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) {
        port.Fail(error);
        return 0;
    }
    port.writing = true;
    return count;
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
