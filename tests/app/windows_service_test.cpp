// ha-serverd.exe as the Service Control Manager runs it: installed under a name of the
// test's own, started, listening and logging to its file, stopped with the save; a setting
// that keeps it from starting stops it with its own exit code. Needs the right to create
// services (an administrator, or any user of Wine).
#include "settings/password_form.h"
#include "qt_printers.h"
#include "wait_for.h"
#include "../settings/windows_test_files.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <windows.h>

namespace {

constexpr wchar_t kTestService[] = L"ha-server-test";
constexpr int kStateTimeoutMs = 60000;

class WindowsService : public testing::Test
{
protected:
    void SetUp() override
    {
        m_manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!m_manager)
            GTEST_SKIP() << "no right to install services (Windows error " << ::GetLastError() << ")";
        Remove(::OpenServiceW(m_manager, kTestService, SERVICE_ALL_ACCESS));   // left by a run cut short
    }

    void TearDown() override
    {
        Remove(m_service);
        if (m_manager)
            ::CloseServiceHandle(m_manager);
    }

    // Installs ha-serverd.exe as the installer does, with the settings file of the test.
    bool Install()
    {
        const QString program = QDir::toNativeSeparators(QFileInfo(QStringLiteral(HA_SERVERD_EXE)).absoluteFilePath());
        const QString command = QStringLiteral("\"%1\" --service --config \"%2\"")
                                    .arg(program, QDir::toNativeSeparators(m_iniPath));
        m_service = ::CreateServiceW(m_manager, kTestService, kTestService, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     command.toStdWString().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        return m_service != nullptr;
    }

    // Starts the service; while the manager is starting another one (Wine starts its own
    // at first), it refuses with "database locked" and is asked again.
    bool Start(DWORD &error) const
    {
        error = 0;
        return WaitFor([&] {
                   if (::StartServiceW(m_service, 0, nullptr)) {
                       error = 0;
                       return true;
                   }
                   error = ::GetLastError();
                   return error != ERROR_SERVICE_DATABASE_LOCKED;
               }, kStateTimeoutMs)
            && error == 0;
    }

    SERVICE_STATUS_PROCESS Status() const
    {
        SERVICE_STATUS_PROCESS status {};
        DWORD needed = 0;
        ::QueryServiceStatusEx(m_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status,
                               &needed);
        return status;
    }

    bool WaitForState(DWORD state) const
    {
        return WaitFor([&] { return Status().dwCurrentState == state; }, kStateTimeoutMs);
    }

    void Remove(SC_HANDLE service)
    {
        if (!service)
            return;
        SERVICE_STATUS status {};
        if (::ControlService(service, SERVICE_CONTROL_STOP, &status))
            WaitFor([&] { return ::QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; },
                    kStateTimeoutMs);
        ::DeleteService(service);
        ::CloseServiceHandle(service);
    }

    QTemporaryDir m_dir;
    const QString m_iniPath = m_dir.filePath(QStringLiteral("Config.INI"));
    const QString m_logPath = m_dir.filePath(QStringLiteral("ha-server.log"));
    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
};

TEST_F(WindowsService, RunsOnceListeningLogsToItsFileAndStopsWithTheSave)
{
    ASSERT_TRUE(PutFile(m_iniPath, "[SERVER]\r\nPORT=0\r\nPWD=" + Scramble("house key") + "\r\n"));
    ASSERT_TRUE(Install()) << "Windows error " << ::GetLastError();
    DWORD error = 0;
    ASSERT_TRUE(Start(error)) << "Windows error " << error;
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << FileBytes(m_logPath).constData();
    EXPECT_EQ(Status().dwControlsAccepted & SERVICE_ACCEPT_STOP, DWORD(SERVICE_ACCEPT_STOP));

    // Running means listening: the log says where, and a client gets the welcome.
    const QRegularExpressionMatch listening = QRegularExpression(QStringLiteral(R"(Listening on \S*:(\d+),)"))
                                                  .match(QString::fromLocal8Bit(FileBytes(m_logPath)));
    ASSERT_TRUE(listening.hasMatch()) << FileBytes(m_logPath).constData();
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), quint16(listening.captured(1).toUInt()));
    QByteArray received;
    EXPECT_TRUE(WaitFor([&] {
        received += client.readAll();
        return received.contains("HA V0.9");
    })) << received.constData();
    client.abort();

    SERVICE_STATUS stop {};
    ASSERT_TRUE(::ControlService(m_service, SERVICE_CONTROL_STOP, &stop)) << "Windows error " << ::GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    EXPECT_EQ(Status().dwWin32ExitCode, DWORD(NO_ERROR));
    EXPECT_TRUE(FileBytes(m_iniPath).contains("[SMTP]")) << "saved at the stop";
}

TEST_F(WindowsService, ASettingThatKeepsItFromStartingStopsItWithExitCode2)
{
    ASSERT_TRUE(PutFile(m_iniPath, "[SERVER]\r\nPORT=0\r\n"));    // no password anywhere
    ASSERT_TRUE(Install()) << "Windows error " << ::GetLastError();
    DWORD error = 0;
    ASSERT_TRUE(Start(error)) << "Windows error " << error;
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    const SERVICE_STATUS_PROCESS status = Status();
    EXPECT_EQ(status.dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 2u);
    EXPECT_TRUE(FileBytes(m_logPath).contains("No server password")) << FileBytes(m_logPath).constData();
}

TEST(WindowsServiceOption, OnAConsoleItSaysWhatItIsFor)
{
    QProcess program;
    program.start(QStringLiteral(HA_SERVERD_EXE), {QStringLiteral("--service")});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 2);
    EXPECT_TRUE(program.readAllStandardError().contains("--service is for the Service Control Manager"));
}

} // namespace
