// How clients reach the program: TLS with real clients (openssl s_client, socat), client
// certificates, what a client that does not speak TLS gets, bad TLS files at start, and the
// addresses listened on.
#include "client_program.h"
#include "headless_server.h"
#include "login_steps.h"
#include "loopback_client.h"
#include "pty_pair.h"
#include "test_pki.h"
#include "wait_for.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Whether the terminal that the first child of `pid` reads from (telnet under script)
// echoes what is typed: 1 or 0, or -1 while there is no such child or terminal yet.
int TerminalEchoOfChild(qint64 pid)
{
    // Reads the kernel's list of children of the main thread of `pid`. The path names the thread
    // whose id equals the pid, so only children started by that thread are listed. Before script
    // has forked, or without /proc, the open or the list fails and -1 is returned, so a caller
    // keeps waiting.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!children.open(QIODevice::ReadOnly))
        return -1;
    // The list holds ids separated by blanks, e.g. "4211 \n" becomes "4211". On an empty list
    // value(0) yields an empty array, which gives -1 below rather than a path to a wrong process.
    const QByteArray child = children.readAll().trimmed().split(' ').value(0);
    if (child.isEmpty())
        return -1;
    // Opening the child's standard input through /proc reaches the same terminal the child reads.
    // O_NOCTTY keeps the test from taking it as its controlling terminal, and O_NONBLOCK keeps the
    // open from waiting on a line that is not ready.
    const int fd = ::open(("/proc/" + child + "/fd/0").constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd == -1)
        return -1;
    termios mode{};
    // tcgetattr fails when standard input is no terminal, which gives -1 as in the cases above.
    // Otherwise only the ECHO bit of the local modes is reported, as 1 or 0.
    const int echo = ::tcgetattr(fd, &mode) == 0 ? int((mode.c_lflag & ECHO) != 0) : -1;
    ::close(fd);
    return echo;
}

// Returns the path of a file in the shared test key material as local 8-bit bytes, so it can be
// appended straight into settings lines.
QByteArray PkiPath(const char *name)
{
    return TestPki::Shared().Path(name).toLocal8Bit();
}

// The program with a pty as its controller on COM1.
class Network : public testing::Test
{
protected:
    // Both checks end the test at once, since no case below can run without the key material or
    // the pty.
    void SetUp() override
    {
        ASSERT_TRUE(TestPki::Shared().IsValid());
        ASSERT_TRUE(m_controller.IsValid());
    }

    // The section text is appended before the start so the server reads it when it starts. Its
    // lines end in CR LF, as the settings file's do. The "Waiting for client..." line is taken as
    // the sign that it listens, and on failure the server's standard error is shown.
    void StartWith(const QByteArray &network)
    {
        m_server.AppendIni("[NETWORK]\r\n" + network);
        ASSERT_TRUE(m_server.Start());
        ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."))
            << m_server.Process().readAllStandardError().constData();
    }

    // Each line ends in CR LF so that further keys such as TLS_CLIENT_CA or TELNET can be appended
    // after it.
    static QByteArray TlsFiles()
    {
        return "TLS_CERT=" + PkiPath("server.pem") + "\r\nTLS_KEY=" + PkiPath("server.key") + "\r\n";
    }

    // openssl s_client checking the server's certificate against the test authority.
    ClientProgram SClient(const QStringList &more = {}) const
    {
        // With -verify_return_error the client aborts when the server's certificate does not chain
        // to ca.pem, so a welcome also proves the right certificate was sent. With -quiet only the
        // session's bytes are printed, which the exact comparisons rely on. `more` goes after
        // these options.
        return ClientProgram(QStringLiteral("openssl"),
                             QStringList{QStringLiteral("s_client"), QStringLiteral("-quiet"),
                                         QStringLiteral("-connect"),
                                         QStringLiteral("127.0.0.1:%1").arg(m_server.Port()),
                                         QStringLiteral("-CAfile"), TestPki::Shared().Path("ca.pem"),
                                         QStringLiteral("-verify_return_error")}
                                 + more);
    }

    // True once the server's output has shown `line`.
    bool Logged(const QByteArray &line) { return m_server.WaitForLine(line); }

    // Declared before m_server, so it is constructed first and its slave path exists when
    // m_server's initializer reads it. Swapping the two declarations would hand the server a path
    // from an unconstructed pty.
    PtyPair m_controller;
    HeadlessServer m_server{QStringLiteral(HA_SERVERD_EXE), m_controller.SlavePath()};
};

// Covers TLS end to end: the welcome and the prompt come through byte for byte, a typed line
// reaches the controller, and a controller line reaches the client.
TEST_F(Network, OpensslClientLogsInAndRelaysBothWays)
{
    StartWith(TlsFiles());
    ClientProgram client = SClient();
    ASSERT_TRUE(client.WaitForOutput(kWelcomeAndPrompt)) << client.ErrorOutput().constData();
    EXPECT_EQ(client.Output(), kWelcomeAndPrompt) << "exactly the clear-text server's bytes";
    EXPECT_TRUE(Logged("Client connecting: 127.0.0.1"));
    client.Write(kPassword + "\r\n");
    ASSERT_TRUE(client.WaitForOutput(kLoggedIn));
    client.Write("lights on\r\n");
    // The line reaches the controller ending in "\n\r": 9 text bytes plus 2 makes 11.
    EXPECT_EQ(m_controller.ReadExactly(11), "lights on\n\r");
    ASSERT_TRUE(m_controller.WriteAll("done\r\n"));
    // The client's output accumulates, so the whole transcript is the login followed by the
    // relayed line.
    EXPECT_TRUE(client.WaitForOutput(kLoggedIn + "done\r\n"));
    EXPECT_TRUE(Logged("Received : 'lights on'"));
}

TEST_F(Network, SocatLogsInAndTheServersCloseSendsCloseNotifyAfterTheLastText)
{
    StartWith(TlsFiles());
    // socat checks the server against cafile and relays between its standard input and output and
    // the TLS connection, so it is a second, independent TLS client.
    ClientProgram socat(QStringLiteral("socat"),
                        {QStringLiteral("-"), QStringLiteral("OPENSSL:127.0.0.1:%1,cafile=%2")
                                                  .arg(m_server.Port())
                                                  .arg(TestPki::Shared().Path("ca.pem"))});
    ASSERT_TRUE(socat.WaitForOutput(kWelcomeAndPrompt)) << socat.ErrorOutput().constData();
    socat.Write(kPassword + "\r\n");
    EXPECT_TRUE(socat.WaitForOutput(kLoggedIn));

    // s_client says "closed" for a close_notify, and complains of an unexpected end of
    // file when the connection ends without one.
    ClientProgram client(QStringLiteral("openssl"),
                         {QStringLiteral("s_client"), QStringLiteral("-ign_eof"), QStringLiteral("-connect"),
                          QStringLiteral("127.0.0.1:%1").arg(m_server.Port()), QStringLiteral("-CAfile"),
                          TestPki::Shared().Path("ca.pem")});
    ASSERT_TRUE(client.WaitForOutput(kWelcomeAndPrompt));
    // A wrong password makes the server end the session. With -ign_eof the client does not leave
    // on its own, so its exit comes from the server's close.
    client.Write("wrong\r\n");
    ASSERT_TRUE(client.WaitForExit());
    // "Login incorrect" followed directly by "closed" shows that no bytes came after the message
    // and that the connection ended with a close_notify.
    EXPECT_TRUE(client.Output().contains(kWelcomeAndPrompt + "Login incorrectclosed"))
        << client.Output().constData() << client.ErrorOutput().constData();
}

TEST_F(Network, ClientCertificatesAreRequiredWhenAnAuthorityIsSet)
{
    // Once TLS_CLIENT_CA is set the handshake demands a client certificate. The three cases run in
    // turn on this one server.
    StartWith(TlsFiles() + "TLS_CLIENT_CA=" + PkiPath("ca.pem") + "\r\n");
    const struct {
        const char *name;
        QStringList options;
        const char *logged;         // the handshake failure, or nothing when let in
    } cases[] = {
        {"no certificate", {}, "TLS handshake failed from 127.0.0.1: peer did not return a certificate"},
        {"another authority's",
         {QStringLiteral("-cert"), TestPki::Shared().Path("stranger.pem"), QStringLiteral("-key"),
          TestPki::Shared().Path("stranger.key")},
         "TLS handshake failed from 127.0.0.1: certificate verify failed (self-signed certificate)"},
        {"one the authority signed",
         {QStringLiteral("-cert"), TestPki::Shared().Path("client.pem"), QStringLiteral("-key"),
          TestPki::Shared().Path("client.key")},
         nullptr},
    };
    // Each case connects anew to the same server, so a refused handshake must leave it accepting.
    // The last case proves that.
    for (const auto &c : cases) {
        ClientProgram client = SClient(c.options);
        if (c.logged) {
            EXPECT_TRUE(Logged(c.logged)) << c.name << ": " << m_server.OutputLines().join('\n').constData();
            // A refused client sees the connection end during the handshake, so it exits without
            // ever getting the prompt.
            EXPECT_TRUE(client.WaitForExit()) << c.name;
            EXPECT_FALSE(client.Output().contains("Password:")) << c.name;
        } else {
            ASSERT_TRUE(client.WaitForOutput(kWelcomeAndPrompt)) << c.name;
            client.Write(kPassword + "\r\n");
            EXPECT_TRUE(client.WaitForOutput(kLoggedIn)) << c.name;
        }
    }
    // Only one "Client connecting" line appears over the three cases, which shows that neither
    // refused handshake got as far as the client list.
    EXPECT_EQ(m_server.OutputLines().count("Client connecting: 127.0.0.1"), 1)
        << "only the client with a certificate entered the list";
}

// Whatever a client that does not speak TLS sends, it gets neither the welcome nor the
// prompt, one line is logged, and the server goes on.
TEST_F(Network, AClientThatDoesNotSpeakTlsGetsNoPrompt)
{
    StartWith(TlsFiles());
    const struct {
        const char *name;
        QByteArray bytes;
        const char *reason;         // the start of the logged reason; nullptr: any
    } cases[] = {
        {"clear-text password", kPassword + "\r\n", nullptr},
        {"garbage", QByteArray(300, '\xee'), nullptr},
        // A handshake record announcing 512 bytes, cut after 4 of them.
        {"truncated handshake", QByteArray::fromHex("16030102000100 01fc0303"), "connection closed"},
        {"nothing at all", QByteArray(), "connection closed"},
    };
    for (const auto &c : cases) {
        // The line count from before this client lets the check below read exactly the first line
        // this client caused, not an older one.
        const qsizetype before = m_server.OutputLines().size();
        LoopbackClient client(m_server.Port());
        client.Send(c.bytes);
        // Closing the write half tells the server that no more bytes come, so a short or empty
        // handshake fails with "connection closed" instead of waiting for the rest.
        client.ShutdownWrite();
        ASSERT_TRUE(client.WaitClosed()) << c.name;
        EXPECT_FALSE(client.Received().contains("Password:")) << c.name;
        EXPECT_FALSE(client.Received().contains(kWelcome)) << c.name;
        ASSERT_TRUE(WaitFor([&] { return m_server.OutputLines().size() > before; })) << c.name;
        const QByteArray logged = m_server.OutputLines().at(before);
        const QByteArray prefix = "TLS handshake failed from 127.0.0.1: ";
        // A null reason leaves only the common prefix to match. The clear-text and garbage cases
        // accept whatever reason the TLS library gives.
        EXPECT_TRUE(logged.startsWith(prefix + (c.reason ? c.reason : ""))) << c.name << ": " << logged.constData();
    }
    // After four failed handshakes, a verified client still gets the welcome.
    ClientProgram client = SClient();
    EXPECT_TRUE(client.WaitForOutput(kWelcomeAndPrompt)) << "the server goes on";
}

// Each case starts a server of its own and expects exit code 2, the error after the ini path and
// "[NETWORK] ", and no output lines.
TEST_F(Network, UnusableTlsFilesStopTheStartWithoutFallingBackToClearText)
{
    // The file holds text with no PEM block in it. It is used both as a certificate and as a key.
    QFile notPem(TestPki::Shared().Path("not.pem"));
    ASSERT_TRUE(notPem.open(QIODevice::WriteOnly));
    notPem.write("just text\n");
    notPem.close();
    const QByteArray cert = PkiPath("server.pem");
    // A FIFO nobody writes and a device that never ends: refused, neither waited on nor read.
    QTemporaryDir folder;
    const QByteArray fifo = QFile::encodeName(folder.filePath(QStringLiteral("fifo")));
    // The test never opens the FIFO. A server that opened it to read would wait for a writer for
    // good, so the quick exit expected below shows the file type is refused first.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    const struct {
        QByteArray network;
        QByteArray error;
    } cases[] = {
        {"TLS_CERT=/dev/zero\r\nTLS_KEY=" + PkiPath("server.key"), "TLS_CERT=/dev/zero: cannot read it: not a regular file"},
        {"TLS_CERT=" + cert + "\r\nTLS_KEY=" + fifo, "TLS_KEY=" + fifo + ": cannot read it: not a regular file"},
        {"TLS_CERT=/nonexistent/cert.pem\r\nTLS_KEY=" + PkiPath("server.key"),
         "TLS_CERT=/nonexistent/cert.pem: cannot read it: No such file or directory"},
        {"TLS_CERT=" + PkiPath("not.pem") + "\r\nTLS_KEY=" + PkiPath("server.key"),
         "TLS_CERT=" + PkiPath("not.pem") + ": no PEM certificate in it"},
        {"TLS_CERT=" + cert + "\r\nTLS_KEY=" + PkiPath("not.pem"),
         "TLS_KEY=" + PkiPath("not.pem") + ": no PEM private key in it"},
        {"TLS_CERT=" + cert + "\r\nTLS_KEY=" + PkiPath("client.key"),
         "TLS_KEY=" + PkiPath("client.key") + ": does not belong to the certificate in " + cert},
        {"TLS_CERT=" + cert, "TLS_CERT and TLS_KEY must be set together"},
        {TlsFiles() + "TLS_CLIENT_CA=" + PkiPath("not.pem"),
         "TLS_CLIENT_CA=" + PkiPath("not.pem") + ": no PEM certificate in it"},
    };
    for (const auto &c : cases) {
        HeadlessServer server(QStringLiteral(HA_SERVERD_EXE));
        server.AppendIni("[NETWORK]\r\n" + c.network + "\r\n");
        ASSERT_TRUE(server.Start());
        // The five-second limit turns a server that waits on the FIFO or reads /dev/zero without
        // end into a failure instead of a hung suite.
        ASSERT_TRUE(server.Process().waitForFinished(5000));
        EXPECT_EQ(server.Process().exitCode(), 2) << c.error.constData();
        const QByteArray error = server.ErrorsBesideStartNotices();
        EXPECT_TRUE(error.startsWith(server.IniPath().toLocal8Bit() + ": [NETWORK] " + c.error))
            << error.constData();
        EXPECT_TRUE(server.OutputLines().isEmpty()) << "nothing started";
    }
}

// A client of `family` connecting to `address` at `port`: whether it got the welcome.
bool Welcomed(int family, const char *address, quint16 port)
{
    // The address is built by hand so that each family is tried on its own. sockaddr_storage holds
    // either form, and the length passed to connect matches the family used.
    sockaddr_storage where{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(where);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(where);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &v4.sin_addr);
        length = sizeof v4;
    }
    const int fd = ::socket(family, SOCK_STREAM, 0);
    // SO_RCVTIMEO bounds each recv to 5 s, so a connection that never gets its prompt returns
    // false instead of blocking. If connect fails because nothing listens for that family,
    // `received` stays empty.
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    QByteArray received;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&where), length) == 0) {
        char buffer[256];
        // Reads until the prompt has come. n <= 0 covers both the peer's close (0) and a timeout
        // or error (-1).
        while (!received.contains("Password:")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, n);
        }
    }
    ::close(fd);
    // The comparison is exact, so any bytes beyond the prompt in the last recv also fail it.
    return received == kWelcomeAndPrompt;
}

TEST_F(Network, EveryAddressIsListenedOnUnlessBindNamesOne)
{
    const struct {
        const char *bind;
        bool v4;
        bool v6;
    } cases[] = {
        {"", true, true},
        {"127.0.0.1", true, false},
        {"::1", false, true},
    };
    for (const auto &c : cases) {
        HeadlessServer server(QStringLiteral(HA_SERVERD_EXE));
        server.AppendIni(QByteArray("[NETWORK]\r\nBIND=") + c.bind + "\r\n");
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(server.WaitForLine("Waiting for client...")) << c.bind;
        EXPECT_EQ(Welcomed(AF_INET, "127.0.0.1", server.Port()), c.v4) << c.bind;
        EXPECT_EQ(Welcomed(AF_INET6, "::1", server.Port()), c.v6) << c.bind;
        // Only the families expected to connect are looked for in the log, and each server must
        // exit 0 on SIGTERM before the next case starts.
        if (c.v4) {
            EXPECT_TRUE(server.WaitForLine("Client connecting: 127.0.0.1")) << c.bind;
        }
        if (c.v6) {
            EXPECT_TRUE(server.WaitForLine("Client connecting: ::1")) << c.bind;
        }
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
}

// A headless server says on standard error where it listens and what it speaks.
TEST_F(Network, TheStartLineNamesTheAddressPortAndMode)
{
    // "%1" stands for the port, which is filled in per server. "[::]" is the listen address when
    // no BIND is given.
    const struct {
        QByteArray network;
        QByteArray line;
    } cases[] = {
        {"", "[::]:%1, clear text"},
        {"BIND=127.0.0.1\r\nTELNET=1\r\n", "127.0.0.1:%1, telnet"},
        {TlsFiles(), "[::]:%1, TLS"},
        {TlsFiles() + "TELNET=1\r\n", "[::]:%1, TLS and telnet"},
    };
    for (const auto &c : cases) {
        HeadlessServer server{QStringLiteral(HA_SERVERD_EXE)};
        server.AppendIni("[NETWORK]\r\n" + c.network);
        ASSERT_TRUE(server.Start());
        const QByteArray expected = "Listening on " + QByteArray(c.line).replace("%1", QByteArray::number(server.Port())) + "\n";
        QByteArray errors;
        // Standard error can arrive in pieces, so it is gathered until the start line is there and
        // ends in a newline. Only then is the line compared whole.
        EXPECT_TRUE(WaitFor([&] {
            errors += server.Process().readAllStandardError();
            return errors.contains("Listening on ") && errors.endsWith('\n');
        })) << c.line.constData();
        // Only the text from "Listening on " onward is compared, so notices before it do not
        // count, but anything after it does.
        EXPECT_EQ(errors.mid(errors.indexOf("Listening on ")), expected);
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
}

TEST_F(Network, ABindThatIsNoAddressIsReportedLikeABadPort)
{
    // A host name is not taken as BIND. The server exits 1 with the message that names the value
    // and the port.
    m_server.AppendIni("[NETWORK]\r\nBIND=localhost\r\n");
    ASSERT_TRUE(m_server.Start());
    EXPECT_EQ(m_server.WaitForExit(), 1);
    EXPECT_EQ(m_server.ErrorsBesideStartNotices(),
              "cannot listen on localhost:" + QByteArray::number(m_server.Port()) + ": bind: invalid address: localhost\n");
}

// The telnet command in a terminal (a pty that script holds): the password typed is not
// shown, a line is relayed, and a byte 255 from the controller reaches the screen.
TEST_F(Network, TheTelnetCommandLogsInWithoutShowingThePassword)
{
    StartWith("TELNET=1\r\n");
    // script gives telnet a pty of its own, so telnet sees a terminal whose echo mode can be read.
    // Its transcript goes to /dev/null.
    ClientProgram telnet(QStringLiteral("script"),
                         {QStringLiteral("-qfec"), QStringLiteral("telnet 127.0.0.1 %1").arg(m_server.Port()),
                          QStringLiteral("/dev/null")});
    ASSERT_TRUE(telnet.WaitForOutput("Password:")) << telnet.Output().constData();
    // telnet turns its terminal's echo off when it takes the server's offer to echo, a step
    // of its own after it has shown the prompt: typed before that, the terminal shows it.
    ASSERT_TRUE(WaitFor([&] { return TerminalEchoOfChild(telnet.Pid()) == 0; }));
    telnet.Write(kPassword + "\n");
    ASSERT_TRUE(telnet.WaitForOutput("connected!")) << telnet.Output().constData();
    // With the terminal's echo off, the password never reaches the screen that script's output
    // carries.
    EXPECT_FALSE(telnet.Output().contains(kPassword)) << "the terminal did not echo the password";
    // Echo comes back the same way, once telnet has taken the withdrawn offer.
    ASSERT_TRUE(WaitFor([&] { return TerminalEchoOfChild(telnet.Pid()) == 1; }))
        << "the terminal echoes again after the login";
    telnet.Write("lights on\n");
    // Now that echo is on again, the typed line shows on the screen, and it reaches the controller
    // with "\n\r".
    EXPECT_EQ(m_controller.ReadExactly(11), "lights on\n\r");
    EXPECT_TRUE(telnet.WaitForOutput("lights on"));
    // Over telnet a data byte 255 has to be sent doubled, since a single one starts a command. The
    // client shows one byte, and the hex dump makes a failure readable.
    ASSERT_TRUE(m_controller.WriteAll("a\xff" "b\r\n"));
    EXPECT_TRUE(telnet.WaitForOutput("a\xff" "b")) << telnet.Output().toHex(' ').constData();
}

// What PuTTY's telnet mode sends before the password, then a data byte 255 (doubled).
TEST_F(Network, PuttysNegotiationsDoNotSpoilThePassword)
{
    StartWith("TELNET=1\r\n");
    const QByteArray iac = "\xff";
    const QByteArray putty = iac + "\xfb\x1f" + iac + "\xfb\x20" + iac + "\xfb\x18" + iac + "\xfb\x27" + iac
        + "\xfd\x01" + iac + "\xfb\x03" + iac + "\xfd\x03";
    // The negotiation arrives before any prompt. The server has to deal with it without taking any
    // of its bytes into the password that follows.
    LoopbackClient client(m_server.Port());
    client.Send(putty);
    ASSERT_TRUE(WaitFor([&] { return client.Received().contains("Password:"); }));
    client.Send(kPassword + "\r\n");
    ASSERT_TRUE(WaitFor([&] { return client.Received().contains(kConnectedBanner); }))
        << client.Received().toHex(' ').constData();
    // The client doubles the data byte 255, and the controller must get it once: "a", 255, "b" and
    // "\n\r" make 5 bytes.
    client.Send("a" + iac + iac + "b\r\n");
    EXPECT_EQ(m_controller.ReadExactly(5), "a\xff" "b\n\r");
}

// PuTTY's Backspace key sends DEL: over telnet it erases (in the plain byte stream a DEL
// stays in the line).
TEST_F(Network, ADeleteErasesOverTelnet)
{
    StartWith("TELNET=1\r\n");
    LoopbackClient client(m_server.Port());
    ASSERT_TRUE(WaitFor([&] { return client.Received().contains("Password:"); }));
    client.Send(kPassword + "\r\n");
    ASSERT_TRUE(WaitFor([&] { return client.Received().contains(kConnectedBanner); }));
    // The DEL erases the "z", so the controller gets "lights on\n\r", 11 bytes.
    client.Send("lightz\x7f" "s on\r\n");
    EXPECT_EQ(m_controller.ReadExactly(11), "lights on\n\r");
}

} // namespace
