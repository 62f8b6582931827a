// What the limits ask of the program itself: refusing to start on a bad [LIMITS] value,
// the descriptor limit, the save when clients took every descriptor, a huge Config.INI.
#include "headless_server.h"
#include "loopback_client.h"
#include "wait_for.h"

#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

namespace {

class LimitsAtStart : public testing::Test
{
protected:
    QByteArray Ini(const QByteArray &limits) const
    {
        return "[SERVER]\r\nPORT=" + QByteArray::number(m_server.Port()) + "\r\nPWD="
            + HeadlessServer::Scrambled("secret") + "\r\n[SERIAL]\r\nCOM1=/nonexistent/1\r\n"
            + "COM2=/nonexistent/2\r\nCOM3=/nonexistent/3\r\n" + limits;
    }

    HeadlessServer m_server{QStringLiteral(HA_SERVERD_EXE)};
};

TEST_F(LimitsAtStart, ABadValueStopsTheStartNamingItsKey)
{
    const struct {
        const char *limits;
        const char *named;
    } cases[] = {
        {"[LIMITS]\r\nFAILURES=many\r\n", "[LIMITS] FAILURES=many is not a whole number from 1 to 1000"},
        {"[LIMITS]\r\nEXEMPT=127.0.0.1 localhost\r\n", "[LIMITS] EXEMPT: localhost is not an address"},
    };
    for (const auto &c : cases) {
        m_server.WriteIni(Ini(c.limits));
        ASSERT_TRUE(m_server.Start());
        ASSERT_TRUE(m_server.Process().waitForFinished(5000));
        EXPECT_EQ(m_server.Process().exitCode(), 2) << c.limits;
        const QByteArray error = m_server.Process().readAllStandardError();
        EXPECT_TRUE(error.contains(c.named)) << error.constData();
        EXPECT_TRUE(m_server.OutputLines().isEmpty()) << "nothing started";
    }
}

TEST_F(LimitsAtStart, TheSoftDescriptorLimitIsRaisedToTheHardOne)
{
    m_server.SetLimits({256, 2048, 0});
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."));
    QFile limits(QStringLiteral("/proc/%1/limits").arg(m_server.Pid()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    QByteArray line;
    for (const QByteArray &each : limits.readAll().split('\n')) {
        if (each.startsWith("Max open files"))
            line = each;
    }
    EXPECT_EQ(line.simplified(), "Max open files 2048 2048 files") << line.constData();
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
}

TEST_F(LimitsAtStart, TheSaveAtSigtermWorksWhenClientsTookEveryOtherDescriptor)
{
#ifdef HA_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check and report";
#endif
    m_server.SetLimits({48, 48, 0});
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."));
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    ASSERT_TRUE(WaitFor([&] {
        clients.push_back(std::make_unique<LoopbackClient>(m_server.Port(), false));
        return m_server.OpenDescriptors() >= 48;
    }, 20000)) << m_server.OpenDescriptors() << " descriptors open";
    QFile::remove(m_server.IniPath());
    EXPECT_EQ(m_server.Stop(SIGTERM), 0) << m_server.Process().readAllStandardError().constData();
    EXPECT_TRUE(QFile::exists(m_server.IniPath())) << "saved with the descriptor held in reserve";
}

TEST_F(LimitsAtStart, AFiftyMegabyteConfigIniStartsInAGigabyteOfAddressSpace)
{
#ifdef HA_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
#endif
    m_server.WriteIni(Ini(QByteArray()) + QByteArray(50 * 1000 * 1000, '\n') + "[SMTP]\r\nSERVER=mail\r\n");
    m_server.SetLimits({0, 0, qint64(1) << 30});
    ASSERT_TRUE(m_server.Start());
    EXPECT_TRUE(m_server.WaitForLine("Waiting for client...", 1, 30000))
        << m_server.Process().readAllStandardError().constData();
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
}

} // namespace
