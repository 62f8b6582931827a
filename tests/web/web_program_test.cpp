// The real headless program with a [WEB] section, or without one: what it listens on, what
// it says at the start, and how it refuses what it cannot use.
#include "headless_server.h"
#include "test_pki.h"
#include "wait_for.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The TCP ports `pid` listens on, from the kernel's socket tables and its descriptors.
QSet<quint16> ListeningPorts(qint64 pid)
{
    // First the inodes of the sockets the process holds, read from its descriptor links.
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries)) {
        // Made absolute by Qt, as if it were a path: "/proc/<pid>/fd/socket:[<inode>]".
        const QByteArray target = QFile::symLinkTarget(fds.filePath(fd)).toLatin1();
        const qsizetype socket = target.indexOf("socket:[");
        if (socket >= 0 && target.endsWith(']'))
            inodes.insert(target.mid(socket + 8, target.size() - socket - 9));
    }
    QSet<quint16> ports;
    // Both the IPv4 and IPv6 tables; one that cannot be opened is skipped.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();            // the heading
        while (!file.atEnd()) {
            // In each row fields[1] is the local address as hex "address:port", fields[3] the
            // state, where "0A" is listening, and fields[9] the inode; "0100007F:1F90" gives port
            // 0x1F90, 8080.
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            // sl local remote state ... inode (the tenth)
            if (fields.size() > 9 && fields[3] == "0A" && inodes.contains(fields[9]))
                ports.insert(quint16(fields[1].mid(fields[1].indexOf(':') + 1).toUInt(nullptr, 16)));
        }
    }
    return ports;
}

class WebProgram : public testing::Test
{
protected:
    bool StartAndWait()
    {
        // The server's "Waiting for client..." line is awaited so the listeners are checked only
        // once the start has gone that far.
        return m_server.Start() && m_server.WaitForLine("Waiting for client...");
    }

    HeadlessServer m_server{QStringLiteral(HA_SERVERD_EXE)};
};

TEST_F(WebProgram, WithoutAWebPortNothingMoreListens)
{
    // An empty PORT means no web listener: the only listening port must be the server's own.
    m_server.AppendIni("[WEB]\nPORT=\nBIND=127.0.0.1\n");
    ASSERT_TRUE(StartAndWait());
    EXPECT_EQ(ListeningPorts(m_server.Pid()), QSet<quint16>{m_server.Port()});
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    // An empty remainder means the error output held nothing beyond the start notices.
    EXPECT_EQ(m_server.ErrorsBesideStartNotices(), "");
}

TEST_F(WebProgram, AWebPortOnLoopbackListensWithoutAWarning)
{
    const quint16 web = FreeLoopbackPort();
    m_server.AppendIni("[WEB]\nPORT=" + QByteArray::number(web) + "\nBIND=127.0.0.1\n");
    ASSERT_TRUE(StartAndWait());
    EXPECT_EQ(ListeningPorts(m_server.Pid()), (QSet<quint16>{m_server.Port(), web}));
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    EXPECT_EQ(m_server.ErrorsBesideStartNotices(), "");
}

TEST_F(WebProgram, ClearTextBeyondLoopbackIsWarnedOfOnce)
{
    const quint16 web = FreeLoopbackPort();
    m_server.AppendIni("[WEB]\nPORT=" + QByteArray::number(web) + "\nBIND=0.0.0.0\n");
    ASSERT_TRUE(StartAndWait());
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    EXPECT_EQ(m_server.ErrorsBesideStartNotices(),
              "Warning: the web console on port " + QByteArray::number(web)
                  + " speaks clear text: the password and the log cross the network readable\n");
}

TEST_F(WebProgram, WithTlsSetTheConsoleBeyondLoopbackSpeaksHttpsWithoutAWarning)
{
    const TestPki &pki = TestPki::Shared();
    ASSERT_TRUE(pki.IsValid());
    const quint16 web = FreeLoopbackPort();
    // Certificate and key only, no client authority: any client trusting ca.pem can connect.
    m_server.AppendIni("[NETWORK]\nTLS_CERT=" + pki.Path("server.pem").toUtf8() + "\nTLS_KEY="
                       + pki.Path("server.key").toUtf8() + "\n[WEB]\nPORT=" + QByteArray::number(web)
                       + "\nBIND=0.0.0.0\n");
    ASSERT_TRUE(StartAndWait());

    QSslSocket browser;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(pki.Path("ca.pem")));
    browser.setSslConfiguration(tls);
    browser.connectToHostEncrypted(QStringLiteral("localhost"), web);
    EXPECT_TRUE(browser.waitForEncrypted(5000)) << browser.errorString().toStdString();
    browser.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QByteArray answer;
    // Reads until the status line has ended or 5 s pass with no data.
    while (!answer.contains("\r\n") && browser.waitForReadyRead(5000))
        answer += browser.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 ")) << answer.constData();
    browser.abort();

    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    EXPECT_EQ(m_server.ErrorsBesideStartNotices(), "") << "no clear-text warning";
}

TEST_F(WebProgram, ABadPortEndsTheStartNamingItsKey)
{
    m_server.AppendIni("[WEB]\nPORT=http\n");
    ASSERT_TRUE(m_server.Start());
    // Exit code 2 for a bad setting, with the message naming the section, the key and its value.
    EXPECT_EQ(m_server.WaitForExit(), 2);
    EXPECT_TRUE(m_server.ErrorsBesideStartNotices().contains("[WEB] PORT=http is not a port from 1 to 65535"));
}

} // namespace
