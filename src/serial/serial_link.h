#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <functional>

class QSerialPort;
class QTimer;

// The link to the home-automation controller over one serial port (the system's
// CommPortDriver1). Port numbers are 0-based (0 is COM1) and map to device paths given
// by SetDevices. Line settings are fixed: 9600 bit/s, 8 data bits, no parity, 1 stop bit,
// no flow control, DTR and RTS raised on open. While the port is open and bytes wait, a
// tick on the 50 ms grid counted from the open reads them, at most 2048, and hands them
// whole to the receive handler; with nothing arriving no tick runs. Failures are reported
// by results, never by exceptions, and nothing here writes a log line except ScanPorts.
// Runs on the thread that owns it and never dispatches events of its own.
class SerialLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPollingDelayMs = 50;
    static constexpr int kInBufSize = 2048;
    static constexpr int kOutBufSize = 2048;
    static constexpr int kOutputTimeoutMs = 500;

    // Called by a tick with the bytes it read (1 to 2048); the bytes are valid only for
    // the duration of the call. The handler may call any operation of the link, ClosePort
    // included, but must not throw and must not destroy the link.
    using ReceiveHandler = std::function<void(const char *data, qsizetype size)>;
    using LogSink = std::function<void(const QByteArray &line)>;

    explicit SerialLink(QObject *parent = nullptr);
    ~SerialLink() override;

    // Device path for each port number (index 0 is COM1). Numbers without an entry
    // never open.
    void SetDevices(const QList<QString> &devices);
    void SetReceiveHandler(ReceiveHandler handler);

    // Tries COM1, COM2, COM3 in order, stopping at the first that opens, then OpenPort
    // once more; logs "Port Open on Com%d" or "Unable to open port" through `log`.
    void ScanPorts(const LogSink &log);

    // The port number last set (0-based). Setting it while the port is open is ignored.
    int ComPort() const;
    void SetComPort(int number);

    // Opens the port ComPort names, exclusively. True when the port is open on return;
    // an already open port is left exactly as it is. Fails, leaving the port closed, when
    // the path is absent, is not a terminal, or another program holds the device (see
    // serial_device.h for what counts as holding it).
    bool OpenPort();
    // Stops polling and releases the device; nothing is delivered after it returns.
    void ClosePort();
    // True from a successful OpenPort to ClosePort, also when the device has vanished
    // meanwhile (its ticks then deliver nothing and its writes give up).
    bool IsPortOpen() const;

    // Writes `text` unchanged. True when every byte went out; false on a closed port
    // (non-empty text), at once when the device has vanished (known before the call or
    // found hung up by it), or when 500 ms pass without progress, the rest being dropped.
    // Empty text: true. Blocks the calling thread meanwhile; dispatches no events.
    bool WriteText(const QByteArray &text);

    // While suspended (count above zero) ticks read nothing.
    void SuspendPolling();
    void ResumePolling();

    // For tests and diagnostics: the number of ticks run since construction, paused or
    // not (ticks run only while bytes wait), and an observer told the port number of
    // every OpenPort that tries a device (an OpenPort on an open port tries nothing).
    quint64 TickCount() const;
    void SetOpenAttemptObserver(std::function<void(int number)> observer);
    // Told after the port opened or closed.
    void SetStateObserver(std::function<void()> observer);

private:
    void Poll();
    // Starts the timer for the next tick when bytes wait and no tick is due yet.
    void ScheduleTick();
    void CheckDevice();
    void ReleaseDevice();
    QString DevicePath(int number) const;

    QSerialPort *m_port = nullptr;
    QTimer *m_pollTimer = nullptr;
    static constexpr qint64 kPeriodNs = qint64(kPollingDelayMs) * 1000000;
    QElapsedTimer m_phase;      // ticks fall on whole periods counted from the open
    qint64 m_lastTick = 0;      // the period boundary of the last tick that ran
    QList<QString> m_devices;
    ReceiveHandler m_receiveHandler;
    std::function<void(int)> m_openAttemptObserver;
    std::function<void()> m_stateObserver;
    // Allocated once with the link and reused by every tick.
    std::array<char, kInBufSize> m_inBuffer{};
    int m_comPort = 0;
    qint32 m_pauseCount = 0;
    // At least the bytes the driver still holds to send: its last TIOCOUTQ count plus
    // every byte written since.
    qint64 m_queuedBound = kOutBufSize;
    quint64 m_tickCount = 0;
    // Counts as open: set by OpenPort, cleared only by ClosePort, even when the device
    // vanished and m_port was released in between.
    bool m_open = false;
    bool m_delivering = false;
};
