#include "serial/serial_link.h"

#include "serial/serial_port.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <utility>

SerialLink::SerialLink(QObject *parent)
    : QObject(parent)
    , m_port(new SerialPort(kInBufSize, kOutBufSize, this))
    , m_pollTimer(new QTimer(this))
    , m_writeTimer(new QTimer(this))
    , m_reopenTimer(new QTimer(this))
    , m_rescanTimer(new QTimer(this))
{
    // A tick runs only when bytes wait: an idle link never wakes the process. Ticks still
    // fall on the grid of 50 ms periods from the open, so what arrives is delivered at the
    // tick it would have had with a free-running timer.
    m_pollTimer->setSingleShot(true);
    m_pollTimer->setTimerType(Qt::PreciseTimer);
    connect(m_pollTimer, &QTimer::timeout, this, &SerialLink::Poll);
    connect(m_port, &SerialPort::ReadyRead, this, &SerialLink::ScheduleTick);
    // Queued, because the device may only be released outside the port's own handlers.
    connect(m_port, &SerialPort::ErrorOccurred, this, &SerialLink::CheckDevice, Qt::QueuedConnection);

    // A port with no room is tried again after about a character's time on the line; the
    // timer runs only while texts wait.
    m_writeTimer->setSingleShot(true);
    m_writeTimer->setTimerType(Qt::PreciseTimer);
    connect(m_writeTimer, &QTimer::timeout, this, &SerialLink::PumpWrites);
    m_reopenTimer->setInterval(kReopenIntervalMs);
    connect(m_reopenTimer, &QTimer::timeout, this, &SerialLink::TryReopen);
    m_rescanTimer->setInterval(kReopenIntervalMs);
    connect(m_rescanTimer, &QTimer::timeout, this, &SerialLink::Rescan);
}

SerialLink::~SerialLink()
{
    ReleaseDevice();
}

void SerialLink::SetDevices(const QList<QString> &devices)
{
    m_devices = devices;
}

void SerialLink::SetQueueMax(qint64 bytes)
{
    m_out.SetMaxBytes(bytes);
}

void SerialLink::SetLineSettings(const SerialLineSettings &line)
{
    m_line = line;
}

int SerialLink::OutputTimeoutMs(qint32 speed)
{
    if (speed >= kOutputTimeoutSpeed)
        return kOutputTimeoutMs;
    // The same bits take longer on a slower line, in proportion; rounded up.
    const qint64 scaled = qint64(kOutputTimeoutMs) * kOutputTimeoutSpeed;
    return int((scaled + speed - 1) / qMax(speed, 1));
}

void SerialLink::ScanPorts()
{
    for (int number = 0; number < 3; ++number) {
        SetComPort(number);
        if (OpenPort())
            break;
    }
    // The last try repeats COM3's, whose reason has been told.
    m_quietFailures = true;
    const bool open = OpenPort();
    m_quietFailures = false;
    const QByteArray line = open
        ? PortOpenLine()
        : QByteArrayLiteral("Unable to open port");
    Log(line);
    if (!open)
        m_rescanTimer->start();
}

bool SerialLink::IsRescanning() const
{
    return m_rescanTimer->isActive();
}

void SerialLink::Rescan()
{
    for (int number = 0; number < 3 && !m_open; ++number) {
        if (!OpenDevice(number))
            continue;
        m_comPort = number;
        m_open = true;
        Log(PortOpenLine());
        NotifyState();
    }
    if (m_open)
        m_rescanTimer->stop();
}

int SerialLink::ComPort() const
{
    return m_comPort;
}

void SerialLink::SetComPort(int number)
{
    if (!m_open)
        m_comPort = number;
}

bool SerialLink::OpenPort()
{
    m_rescanTimer->stop();
    if (m_open)
        return true;
    if (m_events)
        m_events->OpenAttempted(m_comPort);
    QByteArray why;
    if (!OpenDevice(m_comPort, &why)) {
        if (m_events && !m_quietFailures)
            m_events->OpenFailed(m_comPort, DevicePath(m_comPort), why);
        return false;
    }
    m_open = true;
    NotifyState();
    return true;
}

bool SerialLink::OpenDevice(int number, QByteArray *why)
{
    const QString device = DevicePath(number);
    if (device.isEmpty()) {
        if (why)
            *why = "no device";
        return false;
    }
    if (!m_port->Open(device, m_line, why))
        return false;
    m_outputTimeoutMs = OutputTimeoutMs(m_line.Speed);
    m_retryMs = qMax(1, m_line.BitsPerCharacter() * 1000 / qMax(m_line.Speed, 1));
    m_queuedBound = kOutBufSize;    // unknown until the first write asks
    m_phase.start();
    m_lastTick = 0;
    return true;
}

void SerialLink::ClosePort()
{
    m_rescanTimer->stop();
    if (!m_open)
        return;
    m_pollTimer->stop();
    m_writeTimer->stop();
    m_reopenTimer->stop();
    m_out.Clear();
    ReportDropped();
    ReleaseDevice();
    m_open = false;
    m_lost = false;
    NotifyState();
}

bool SerialLink::IsPortOpen() const
{
    return m_open;
}

bool SerialLink::IsPortLost() const
{
    return m_lost;
}

bool SerialLink::WriteText(const QByteArray &text)
{
    if (text.isEmpty())
        return true;
    if (!m_open || m_lost)
        return false;
    const bool wasIdle = m_out.IsEmpty();
    if (!m_out.Push(text)) {
        CountDropped(1);
        if (wasIdle)
            ReportDropped();        // no pump runs to say it later
        return false;
    }
    if (wasIdle) {
        // The port has had nothing to take until now: its time without progress starts here.
        m_sinceProgress.start();
        PumpWrites();
    }
    return !m_lost;                 // the write may have found the device gone
}

qint64 SerialLink::QueuedBytes() const
{
    return m_out.Bytes();
}

void SerialLink::PumpWrites()
{
    if (!m_open || m_lost || m_out.IsEmpty())
        return;
    while (!m_out.IsEmpty()) {
        const QByteArrayView rest = m_out.Rest();
        // The driver's queue only shrinks between our writes, so the last count it gave
        // plus what we wrote since bounds it: ask again only when that bound leaves too
        // little room for the rest.
        if (m_queuedBound + rest.size() > kOutBufSize)
            m_queuedBound = m_port->OutputQueued();
        const qint64 room = kOutBufSize - m_queuedBound;
        const qint64 sent = room > 0 ? m_port->WriteNow(rest.data(), qMin(room, rest.size())) : 0;
        if (sent <= 0)
            break;
        m_queuedBound += sent;
        m_out.Advance(sent);
        m_sinceProgress.start();
    }
    if (m_out.IsEmpty()) {
        ReportDropped();
        return;
    }
    // Asked only when the port took nothing, so a healthy line pays nothing for it.
    if (const char *reason = m_port->GoneReason()) {
        LoseDevice(reason);
        return;
    }
    if (m_sinceProgress.elapsed() > m_outputTimeoutMs)
        DropStalledLines();
    else if (m_dropped > 0 && m_droppedSince.elapsed() > m_outputTimeoutMs)
        ReportDropped();            // lines refused for a full queue while the port crawls
    m_writeTimer->start(m_retryMs);
}

void SerialLink::DropStalledLines()
{
    CountDropped(m_out.DropNotBegun());
    ReportDropped();
    // Whatever is queued from now on has its own time without progress.
    m_sinceProgress.start();
}

void SerialLink::CountDropped(qsizetype lines)
{
    if (lines > 0 && m_dropped == 0)
        m_droppedSince.start();
    m_dropped += lines;
}

void SerialLink::ReportDropped()
{
    if (m_dropped == 0)
        return;
    Log("Controller does not take input: " + QByteArray::number(qint64(std::exchange(m_dropped, 0)))
        + " lines dropped");
}

void SerialLink::LoseDevice(const char *reason)
{
    if (!m_open || m_lost)
        return;
    ReleaseDevice();
    m_pollTimer->stop();
    m_writeTimer->stop();
    m_out.Clear();
    m_dropped = 0;
    m_lost = true;
    Log("Port lost on Com" + QByteArray::number(m_comPort + 1) + ": " + reason);
    m_reopenTimer->start();
    NotifyState();
}

void SerialLink::TryReopen()
{
    if (!m_open || !m_lost) {
        m_reopenTimer->stop();
        return;
    }
    if (!OpenDevice(m_comPort))
        return;
    m_reopenTimer->stop();
    m_lost = false;
    Log(PortOpenLine());
    NotifyState();
}

QByteArray SerialLink::PortOpenLine() const
{
    return "Port Open on Com" + QByteArray::number(m_comPort + 1);
}

void SerialLink::Log(const QByteArray &line)
{
    if (m_events)
        m_events->SerialLog(line);
}

void SerialLink::NotifyState()
{
    if (m_events)
        m_events->PortChanged();
}

void SerialLink::SuspendPolling()
{
    ++m_pauseCount;
}

void SerialLink::ResumePolling()
{
    --m_pauseCount;
}

quint64 SerialLink::TickCount() const
{
    return m_tickCount;
}

void SerialLink::Poll()
{
    ++m_tickCount;
    // The boundary this tick serves; a tick may run up to a millisecond before it.
    m_lastTick = (m_phase.nsecsElapsed() + kPeriodNs / 2) / kPeriodNs;
    CheckDevice();
    // A tick that a delivery lets through (by running an event loop) must leave the
    // receive buffer alone, whether or not that delivery suspended polling.
    if (!m_port->IsOpen())
        return;
    if (m_pauseCount > 0 || m_delivering) {
        ScheduleTick();             // what waits is read at a later tick
        return;
    }

    const qint64 count = m_port->Read(m_inBuffer.data(), kInBufSize);
    ScheduleTick();
    if (count <= 0 || !m_events)
        return;
    m_delivering = true;
    m_events->ReceiveData(m_inBuffer.data(), qsizetype(count));
    m_delivering = false;
}

void SerialLink::ScheduleTick()
{
    if (!m_open || m_pollTimer->isActive() || !m_port->IsOpen() || m_port->BytesAvailable() == 0)
        return;
    const qint64 now = m_phase.nsecsElapsed();
    // The first period boundary from now on, but never the one whose tick has just run.
    const qint64 due = std::max((now + kPeriodNs - 1) / kPeriodNs, m_lastTick + 1) * kPeriodNs;
    // Whole milliseconds, rounded down: the event loop wakes up to a millisecond after a
    // timer falls due, so rounding up as well would make every tick late.
    m_pollTimer->start(int((due - now) / 1000000));
}

void SerialLink::CheckDevice()
{
    if (!m_open || m_lost)
        return;
    if (const char *reason = m_port->GoneReason())
        LoseDevice(reason);
}

void SerialLink::ReleaseDevice()
{
    m_port->Close();
}

QString SerialLink::DevicePath(int number) const
{
    return number >= 0 && number < m_devices.size() ? m_devices.at(number) : QString();
}
