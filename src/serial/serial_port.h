#pragma once

#include "serial/line_settings.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <memory>

// One serial device held for the link's sole use, in the system's own terms: QSerialPort
// plus the checks of serial_device.h on Linux, the communications functions on Windows.
// Internal to ha_serial. Nothing here waits: a read takes what has arrived, a write what
// the driver takes at once. Runs on the thread that owns it.
class SerialPort : public QObject
{
    Q_OBJECT

public:
    // `inputBufferSize`: the most input held ahead of Read; a flood beyond it stays in the
    // driver, which then holds the far side back, instead of growing our memory.
    // `outputBufferSize`: the most output the driver holds unsent, where the port sets it
    // (Windows); a terminal driver keeps an output queue of its own size.
    SerialPort(qint64 inputBufferSize, qint64 outputBufferSize, QObject *parent = nullptr);
    // Closes the device as Close does.
    ~SerialPort() override;

    // Opens `device` for reading and writing, exclusively: a path as given, a bare name
    // where the system keeps its devices (/dev/<name>, \\.\<name>); never creates it. The
    // line runs as `line` says, where the driver refuses a setting on what it kept; DTR is
    // raised, and RTS too unless RTS/CTS flow control drives it; whatever waited in either
    // direction is dropped. False leaves the port closed and, when `why` is given, says why
    // in words a person can act on ("does not exist", "busy: held by another program").
    // On an open port: false, the device left as it is.
    bool Open(const QString &device, const SerialLineSettings &line, QByteArray *why = nullptr);
    // Lets go of the device; input not yet read is lost, and on Windows the output the
    // driver still holds too. Nothing is signalled after it returns. Does nothing on a
    // closed port.
    void Close();
    bool IsOpen() const;

    // Up to `size` bytes that have arrived, into `data`; the count, 0 when none (or closed).
    qint64 Read(char *data, qint64 size);
    // Bytes that a Read would take now.
    qint64 BytesAvailable() const;
    // Hands up to `size` bytes to the driver without waiting: the count it took, 0 when it
    // took none, whatever the reason (full, gone, closed).
    qint64 WriteNow(const char *data, qint64 size);
    // Bytes the driver still holds for output; 0 when it cannot tell.
    qint64 OutputQueued() const;
    // Why the device of the open port is gone ("the device hung up", "the device reports
    // an error", "the device is no longer open"): a USB adapter pulled out, the far side of
    // a pseudo-terminal closed. Null while it is there, and on a closed port. Never waits.
    const char *GoneReason();

Q_SIGNALS:
    // Bytes have arrived; may come again while they wait unread. Where the system does not
    // tell at once (Windows), a poll finds them shortly before the end of each 50 ms period
    // counted from the open.
    void ReadyRead();
    // The device reports a failure, maybe its loss: GoneReason tells. Emitted from inside
    // the device's own handlers, so the port may not be closed from a direct connection.
    void ErrorOccurred();

private:
    // What the system needs to hold the device; one definition per system.
    struct Device;
    std::unique_ptr<Device> m_device;
};
