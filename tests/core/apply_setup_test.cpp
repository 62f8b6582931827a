/*
 * Checks that ApplySetup trims every setting except the password, and that the listener keeps
 * running on the applied port.
 */
#include "core/server_core.h"
#include "sessions/tcp_server.h"

#include <gtest/gtest.h>

namespace {

// Bytes 0 to 32 are trimmed, not only blanks, and the password keeps them.
TEST(ApplySetup, TrimsControlBytesAtBothEndsAndKeepsThePasswordAsIs)
{
    ServerCore core;
    core.SetListenAddress("127.0.0.1");
    core.Settings().Port = "0";
    core.StartServer();
    // The order, as the expectations map it, is welcome, port, password, SMTP server, mail
    // keyword, mail to. Byte 0x7F lies above 32, so the SMTP text keeps it and loses only the
    // trailing 0x02.
    core.ApplySetup({"\x01\tWel come\x1f ", QByteArray("\x00 0\r\n", 5), "\x01pw\t",
                     "\x20smtp\x7f\x02", "\x10\x11", "\nto@example.org\x20"});
    const ServerSettings &s = core.Settings();
    EXPECT_EQ(s.Welcome, QByteArray("Wel come"));
    EXPECT_EQ(s.Port, QByteArray("0"));
    EXPECT_EQ(s.Password, QByteArray("\x01pw\t"));
    EXPECT_EQ(s.SmtpServer, QByteArray("smtp\x7f"));
    EXPECT_EQ(s.MailKeyword, QByteArray());
    EXPECT_EQ(s.MailTo, QByteArray("to@example.org"));
    EXPECT_EQ(core.ListenerPortText(), QByteArray("0"));
    EXPECT_TRUE(core.Server()->IsListening());
}

} // namespace
