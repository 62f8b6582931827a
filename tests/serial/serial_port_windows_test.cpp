// What the Windows port decides without a device, from tables: the control block a line
// makes, where a port name and a port's own device open, and the words for a failed open
// and for a lost device.
#include "serial/serial_device_windows.h"

#include "serial/default_device.h"
#include "serial/serial_link.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SerialDeviceWindows, TheControlBlockOfALine)
{
    const struct {
        const char *name;
        SerialLineSettings line;
        DWORD speed;
        BYTE dataBits;
        BYTE parity;
        BYTE stopBits;
        bool rtsCts;
        bool xonXoff;
    } cases[] = {
        {"defaults: 9600 8N1", SerialLineSettings(), 9600, 8, NOPARITY, ONESTOPBIT, false, false},
        {"115200 7E2 rtscts", SerialLineSettings{115200, 7, SerialParity::Even, 2, SerialFlow::RtsCts},
         115200, 7, EVENPARITY, TWOSTOPBITS, true, false},
        {"1200 8O1 xonxoff", SerialLineSettings{1200, 8, SerialParity::Odd, 1, SerialFlow::XonXoff},
         1200, 8, ODDPARITY, ONESTOPBIT, false, true},
        {"19200 6M1", SerialLineSettings{19200, 6, SerialParity::Mark, 1, SerialFlow::None},
         19200, 6, MARKPARITY, ONESTOPBIT, false, false},
        // Windows refuses two stop bits with five data bits.
        {"300 5S2", SerialLineSettings{300, 5, SerialParity::Space, 2, SerialFlow::None},
         300, 5, SPACEPARITY, ONE5STOPBITS, false, false},
        {"31250, no standard speed", SerialLineSettings{31250, 8, SerialParity::None, 1, SerialFlow::None},
         31250, 8, NOPARITY, ONESTOPBIT, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever the program before us left on the device, every bit set.
        DCB dcb;
        std::memset(&dcb, 0xff, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        serial_device::SetLine(dcb, c.line, SerialLink::kInBufSize);

        EXPECT_EQ(dcb.DCBlength, sizeof dcb);
        EXPECT_EQ(dcb.BaudRate, c.speed);
        EXPECT_EQ(dcb.ByteSize, c.dataBits);
        EXPECT_EQ(dcb.Parity, c.parity);
        EXPECT_EQ(bool(dcb.fParity), c.parity != NOPARITY);
        EXPECT_EQ(dcb.StopBits, c.stopBits);
        EXPECT_EQ(bool(dcb.fOutxCtsFlow), c.rtsCts);
        EXPECT_EQ(dcb.fRtsControl, DWORD(c.rtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE));
        EXPECT_EQ(bool(dcb.fOutX), c.xonXoff);
        EXPECT_EQ(bool(dcb.fInX), c.xonXoff);
        // Raw whatever the line: every byte passes, DSR is not watched, DTR is up, a line
        // error stops nothing, and XON/XOFF are the usual bytes, sent at a quarter of the
        // input queue.
        EXPECT_TRUE(dcb.fBinary);
        EXPECT_FALSE(dcb.fNull);
        EXPECT_FALSE(dcb.fErrorChar);
        EXPECT_FALSE(dcb.fAbortOnError);
        EXPECT_FALSE(dcb.fOutxDsrFlow);
        EXPECT_FALSE(dcb.fDsrSensitivity);
        EXPECT_EQ(dcb.fDtrControl, DWORD(DTR_CONTROL_ENABLE));
        EXPECT_TRUE(dcb.fTXContinueOnXoff);
        EXPECT_EQ(dcb.XonChar, 17);
        EXPECT_EQ(dcb.XoffChar, 19);
        EXPECT_EQ(dcb.XonLim, SerialLink::kInBufSize / 4);
        EXPECT_EQ(dcb.XoffLim, SerialLink::kInBufSize / 4);
    }
}

TEST(SerialDeviceWindows, WhereAPortNameOpens)
{
    const struct {
        QString name;
        QString location;
    } cases[] = {
        {QStringLiteral("COM1"), QStringLiteral("\\\\.\\COM1")},
        {QStringLiteral("COM16"), QStringLiteral("\\\\.\\COM16")},
        {QStringLiteral("\\\\.\\COM3"), QStringLiteral("\\\\.\\COM3")},
        {QStringLiteral("//./COM3"), QStringLiteral("//./COM3")},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(serial_device::SystemLocation(c.name), c.location) << qPrintable(c.name);

    // A port's own device, COM10 and above too, opens as it is.
    for (int number : {1, 3, 10, 16}) {
        const QString device = QStringLiteral("\\\\.\\COM%1").arg(number);
        EXPECT_EQ(DefaultDevicePath(number), device);
        EXPECT_EQ(serial_device::SystemLocation(device), device);
    }
}

TEST(SerialDeviceWindows, AFailedOpenInWordsAPersonCanActOn)
{
    const struct {
        DWORD error;
        QByteArray words;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "does not exist"},
        {ERROR_PATH_NOT_FOUND, "does not exist"},
        {ERROR_ACCESS_DENIED, "busy: held by another program"},
        {ERROR_SHARING_VIOLATION, "busy: held by another program"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(serial_device::OpenFailure(c.error), c.words) << c.error;

    // Anything else in the system's words, on one line.
    const QByteArray other = serial_device::OpenFailure(ERROR_INVALID_NAME);
    EXPECT_FALSE(other.isEmpty());
    EXPECT_FALSE(other.contains('\n') || other.contains('\r')) << other.constData();
    EXPECT_NE(other, serial_device::OpenFailure(ERROR_GEN_FAILURE));
}

TEST(SerialDeviceWindows, WhyADeviceIsGone)
{
    const struct {
        DWORD error;
        const char *reason;
    } cases[] = {
        {ERROR_SUCCESS, nullptr},
        {ERROR_INVALID_HANDLE, "the device is no longer open"},
        // A USB adapter pulled out, as its drivers say it.
        {ERROR_ACCESS_DENIED, "the device hung up"},
        {ERROR_BAD_COMMAND, "the device hung up"},
        {ERROR_DEVICE_REMOVED, "the device hung up"},
        {ERROR_OPERATION_ABORTED, "the device hung up"},
        {ERROR_FILE_NOT_FOUND, "the device hung up"},
        // The far side of a pseudo-terminal closed, under Wine.
        {ERROR_NOT_READY, "the device hung up"},
        {ERROR_BROKEN_PIPE, "the device hung up"},
        {ERROR_GEN_FAILURE, "the device reports an error"},
        {ERROR_IO_DEVICE, "the device reports an error"},
    };
    for (const auto &c : cases) {
        const char *reason = serial_device::GoneReason(c.error);
        if (c.reason == nullptr)
            EXPECT_EQ(reason, nullptr) << c.error;
        else
            EXPECT_STREQ(reason, c.reason) << c.error;
    }
}

} // namespace
