#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include "serial/line_queue.h"
#include "serial/line_settings.h"
#include "serial/serial_events.h"

#include <array>

class QTimer;
class SerialPort;

// The link to the home-automation controller over one serial port. Port numbers are 0-based (0 is COM1) and map to device paths given
// by SetDevices. The line runs as SetLineSettings says (9600 bit/s, 8N1, no flow control
// until then), with DTR raised on open, and RTS too unless RTS/CTS flow control drives it.
// While the port is open and bytes wait, a tick on the 50 ms grid counted from the open
// reads them, at most 2048, and hands them whole to the receive handler; with nothing
// arriving no tick runs.
//
// Lines for the controller are queued whole and written from the event loop as the port
// takes them, so a controller that stops reading never holds the server up. A device that
// goes away (hung up, unplugged) is let go, logged, and opened again once a second until
// it is back or the port is closed. Failures are reported by results, never by
// exceptions; the log lines are the scan's, the loss and return of the device, and the
// lines dropped for a controller that takes nothing. Runs on the thread that owns it and
// never waits inside the event loop.
class SerialLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPollingDelayMs = 50;
    static constexpr int kInBufSize = 2048;
    static constexpr int kOutBufSize = 2048;
    // How long the port may take nothing before the lines waiting for it are dropped, at
    // kOutputTimeoutSpeed and faster; see OutputTimeoutMs for slower lines.
    static constexpr int kOutputTimeoutMs = 500;
    static constexpr qint32 kOutputTimeoutSpeed = 9600;
    static constexpr int kReopenIntervalMs = 1000;
    static constexpr qint64 kDefaultQueueMax = 1048576;

    explicit SerialLink(QObject *parent = nullptr);
    ~SerialLink() override;

    // Device path for each port number (index 0 is COM1). Numbers without an entry
    // never open.
    void SetDevices(const QList<QString> &devices);
    // Where the link reports; until set, nowhere.
    void SetEvents(SerialEvents *events) { m_events = events; }
    // The most bytes of lines waiting for the controller, each line counted whole.
    void SetQueueMax(qint64 bytes);
    // The line for every device opened from now on; a device already open keeps the line
    // it has until it is opened again. A setting the driver refuses is not reported: the
    // port opens all the same, on what the driver kept.
    void SetLineSettings(const SerialLineSettings &line);

    // The time rule of the writes on a line of `speed` bit/s: 500 ms at 9600 bit/s and
    // faster; a slower line gets as long as it needs for the bits that 500 ms carry at
    // 9600 (4800 bits, 480 characters of 8N1), so a controller is given the same number of
    // characters' time to take input again whatever the speed: 1 s at 4800, 16 s at 300.
    static int OutputTimeoutMs(qint32 speed);

    // Tries COM1, COM2, COM3 in order, stopping at the first that opens, then OpenPort
    // once more; logs "Port Open on Com%d" or "Unable to open port". After a scan that
    // opened nothing, the three are tried again in the same order once a second, quietly,
    // until one opens (logged as the scan logs it; that port is then ComPort): a device
    // plugged in after the start is found. OpenPort and ClosePort end the tries.
    void ScanPorts();
    // For tests and diagnostics: whether the tries after a failed scan go on.
    bool IsRescanning() const;

    // The port number last set (0-based). Setting it while the port is open is ignored.
    int ComPort() const;
    void SetComPort(int number);

    // Opens the port ComPort names, exclusively. True when the port is open on return;
    // an already open port is left exactly as it is. Fails, leaving the port closed, when
    // the path is absent, is not a terminal, or another program holds the device (on Linux,
    // serial_device.h says what counts as holding it).
    bool OpenPort();
    // Stops polling, drops the lines not yet written, releases the device and ends any
    // reopening; nothing is delivered after it returns.
    void ClosePort();
    // True from a successful OpenPort to ClosePort, also while the device is lost.
    bool IsPortOpen() const;
    // True while the device of an open port has gone away and is being looked for again.
    bool IsPortLost() const;

    // Queues `text` to be written unchanged, whole and after every text queued before, and
    // starts writing it at once when nothing waits. True when queued (an empty text: at
    // once). False, with nothing queued, on a closed port, while the device is lost, and
    // when the text does not fit in the queue (then it is counted as dropped). When the
    // port takes nothing for OutputTimeoutMs of the line's speed, every text queued that
    // has not begun is dropped; one that has begun is finished when the port takes bytes
    // again.
    bool WriteText(const QByteArray &text);
    // Bytes of the texts queued, each whole until it has gone out.
    qint64 QueuedBytes() const;

    // While suspended (count above zero) ticks read nothing.
    void SuspendPolling();
    void ResumePolling();

    // For tests and diagnostics: the number of ticks run since construction, paused or
    // not (ticks run only while bytes wait).
    quint64 TickCount() const;

private:
    void Poll();
    // Writes what the port takes now; while texts remain, tries again a moment later.
    void PumpWrites();
    void DropStalledLines();
    void CountDropped(qsizetype lines);
    void ReportDropped();
    // Lets go of a device found gone, says so, and starts looking for it again.
    void LoseDevice(const char *reason);
    void TryReopen();
    void Rescan();
    // Opens the device of port `number`, exclusively; false leaves it closed, and says why
    // in `why` when given.
    bool OpenDevice(int number, QByteArray *why = nullptr);
    // "Port Open on Com%d", as the scan says it, and the return of a lost device.
    QByteArray PortOpenLine() const;
    void Log(const QByteArray &line);
    void NotifyState();
    // Starts the timer for the next tick when bytes wait and no tick is due yet.
    void ScheduleTick();
    void CheckDevice();
    void ReleaseDevice();
    QString DevicePath(int number) const;

    SerialPort *m_port = nullptr;
    QTimer *m_pollTimer = nullptr;
    QTimer *m_writeTimer = nullptr;
    QTimer *m_reopenTimer = nullptr;
    QTimer *m_rescanTimer = nullptr;
    LineQueue m_out{kDefaultQueueMax};
    SerialLineSettings m_line;
    // Of the line the open device was given: the time rule of the writes, and how soon a
    // port with no room is tried again (a character's time on the line, at least 1 ms).
    int m_outputTimeoutMs = kOutputTimeoutMs;
    int m_retryMs = 1;
    QElapsedTimer m_sinceProgress;  // since the port last took a byte of a queued text
    qsizetype m_dropped = 0;        // lines dropped and not yet logged
    QElapsedTimer m_droppedSince;   // since the first of them
    static constexpr qint64 kPeriodNs = qint64(kPollingDelayMs) * 1000000;
    QElapsedTimer m_phase;      // ticks fall on whole periods counted from the open
    qint64 m_lastTick = 0;      // the period boundary of the last tick that ran
    QList<QString> m_devices;
    SerialEvents *m_events = nullptr;
    // Allocated once with the link and reused by every tick.
    std::array<char, kInBufSize> m_inBuffer{};
    int m_comPort = 0;
    qint32 m_pauseCount = 0;
    // At least the bytes the driver still holds to send: its last count plus every byte
    // written since.
    qint64 m_queuedBound = kOutBufSize;
    quint64 m_tickCount = 0;
    // Counts as open: set by OpenPort, cleared only by ClosePort, even when the device
    // vanished and m_port was released in between.
    bool m_open = false;
    bool m_lost = false;
    bool m_quietFailures = false;   // a failed open tells nobody
    bool m_delivering = false;
};
