// The serial line as Config.INI sets it, seen from the controller's side of a pty: the
// program opens a /dev/serial/by-id name, a link, on the line asked for, and a bad line
// setting stops the start naming its key.
#include "headless_server.h"
#include "login_steps.h"
#include "loopback_client.h"
#include "pty_pair.h"
#include "terminal_line.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <termios.h>

namespace {

// udev names a USB adapter for good under /dev/serial/by-id, with a link to its tty, whose
// own name changes with the order the adapters are plugged in.
TEST(SerialLine, AByIdLinkOpensOnTheLineAskedFor)
{
    PtyPair controller;
    ASSERT_TRUE(controller.IsValid());
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("serial/by-id")));
    const QString byId = folder.filePath(QStringLiteral("serial/by-id/usb-FTDI_FT232R_USB_UART_A600eVXa-if00-port0"));
    ASSERT_TRUE(QFile::link(controller.SlavePath(), byId));
    const TerminalObserver observer(controller.SlavePath());
    ASSERT_TRUE(observer.IsValid());
    HeadlessServer server{QStringLiteral(HA_SERVERD_EXE), byId};
    server.AppendIni("SPEED=19200\r\nFORMAT=7O2\r\nFLOW=rtscts\r\n");

    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLine("Waiting for client...")) << server.Process().readAllStandardError().constData();
    EXPECT_EQ(server.OutputLines().value(0), "Port Open on Com1");
    const TerminalLine line = observer.Line();
    EXPECT_EQ(line.outputSpeed, 19200);
    EXPECT_EQ(line.controlFlags & (PARODD | CMSPAR | CSTOPB | CRTSCTS), tcflag_t(PARODD | CSTOPB | CRTSCTS));

    const auto client = LogIn(server.Port());
    client->Send("lights on\r\n");
    EXPECT_EQ(controller.ReadExactly(11), "lights on\n\r");
    ASSERT_TRUE(controller.WriteAll("done\r\n"));
    EXPECT_TRUE(client->WaitReceived(kLoggedIn + "done\r\n"));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(SerialLine, ABadFormatStopsTheStartNamingItsKey)
{
    HeadlessServer server{QStringLiteral(HA_SERVERD_EXE)};
    server.AppendIni("FORMAT=8X1\r\n");

    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Process().waitForFinished(5000));
    EXPECT_EQ(server.Process().exitCode(), 2);
    const QByteArray error = server.ErrorsBesideStartNotices();
    EXPECT_EQ(error, server.IniPath().toLocal8Bit() + ": [SERIAL] FORMAT=8X1 is not data bits 5 to 8, parity N, E, "
                     "O, M or S and stop bits 1 or 2, as in 8N1.\n");
    EXPECT_TRUE(server.OutputLines().isEmpty()) << "nothing started";
}

} // namespace
