#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// What the serial link tells the server above it. Called from the event loop, one at a
// time; none of them may throw or destroy the link.
class SerialEvents
{
public:
    // Bytes a tick read from the controller (1 to 2048), valid only during the call. May
    // call any operation of the link, ClosePort included.
    virtual void ReceiveData(const char *data, qsizetype size) = 0;
    // A line for the activity log: the scan's outcome, the device lost and back, lines the
    // controller did not take.
    virtual void SerialLog(const QByteArray &line) = 0;
    // The port opened or closed, or its device was lost or came back.
    virtual void PortChanged() {}
    // Each OpenPort that tries a device, with the port number tried; for tests and
    // diagnostics (an OpenPort on an open port tries nothing).
    virtual void OpenAttempted(int number) { Q_UNUSED(number); }
    // An OpenPort (the scan's, or a client's com1/com2) that failed: the port number, its
    // device and why, in words a person can act on. Once per device of a scan.
    virtual void OpenFailed(int number, const QString &device, const QByteArray &reason)
    {
        Q_UNUSED(number);
        Q_UNUSED(device);
        Q_UNUSED(reason);
    }

protected:
    ~SerialEvents() = default;
};
