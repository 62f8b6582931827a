// The program as a service runs it: another settings file (--config), the password set
// from standard input (--set-password), signals, a log nobody reads or that went away, and
// readiness told to the service manager.
#include "headless_server.h"
#include "port_blocker.h"
#include "login_steps.h"
#include "loopback_client.h"
#include "pty_pair.h"
#include "wait_for.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Returns the whole file, or "<missing>" when it cannot be opened, so a deleted file fails a
// comparison visibly instead of matching an empty one.
QByteArray FileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Returns only the permission bits, e.g. 0100600 gives 0600. It returns 0 when stat fails, which
// no expected mode matches.
mode_t FileMode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class Service : public testing::Test
{
protected:
    // A settings file in another folder than the program's, with the fixture's port.
    QString OtherIni(const QByteArray &password = kPassword) const
    {
        // The file always lies in the fixture's temporary folder and is overwritten on each call.
        // If it cannot be opened, nothing is written, but the path is still returned.
        const QString path = m_other.filePath(QStringLiteral("Config.INI"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("[SERVER]\r\nPORT=" + QByteArray::number(m_server.Port()) + "\r\nPWD="
                       + HeadlessServer::Scrambled(password) + "\r\n");
        return path;
    }

    QStringList WithConfig(const QString &path) const
    {
        // Returns the option and the path as two separate arguments.
        return {QStringLiteral("--config"), path};
    }

    // Whether a client of the started server logs in with `password`.
    bool LogsInWith(const QByteArray &password)
    {
        // Logging in needs a listening server. The received bytes must then be the welcome and
        // prompt, followed after the password by the connected banner, in that order.
        if (!m_server.WaitForLine("Waiting for client..."))
            return false;
        LoopbackClient client(m_server.Port());
        if (!client.WaitReceived(kWelcomeAndPrompt))
            return false;
        client.Send(password + "\r\n");
        return client.WaitReceived(kWelcomeAndPrompt + kConnectedBanner);
    }

    // Waits for the program's exit; its exit code, or -1.
    int ExitCode()
    {
        // A timeout and a death by signal both give -1, which the program never returns as an exit
        // code, so a test expecting 0, 1 or 2 fails clearly.
        if (!m_server.Process().waitForFinished(10000))
            return -1;
        return m_server.Process().exitStatus() == QProcess::NormalExit ? m_server.Process().exitCode() : -1;
    }

    // Holds the other settings files, FIFOs, input files and the notify socket, and is removed
    // with the fixture.
    QTemporaryDir m_other;
    HeadlessServer m_server{QStringLiteral(HA_SERVERD_EXE)};
};

TEST_F(Service, ConfigNamesTheSettingsFileTheServerReadsAndSaves)
{
    {
        // The inner block ends the window program before m_server starts, so the two never run at
        // once.
        HeadlessServer window(QStringLiteral(HA_SERVER_EXE));
        ASSERT_TRUE(window.Start({QStringLiteral("--headless"), QStringLiteral("--config"), OtherIni("elsewhere")}));
        EXPECT_TRUE(window.WaitForLine("Waiting for client...")) << "the window program takes it too";
        EXPECT_EQ(window.Stop(SIGTERM), 0);
    }
    // A snapshot of the file beside the program, used to show below that it stays untouched.
    const QByteArray beside = FileBytes(m_server.IniPath());
    const QString other = OtherIni("elsewhere");
    ASSERT_TRUE(m_server.Start({QStringLiteral("--config"), other}));
    EXPECT_TRUE(LogsInWith("elsewhere"));
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    // OtherIni writes no [SMTP] section, so finding one shows that the stop saved into the named
    // file.
    EXPECT_TRUE(FileBytes(other).contains("[SMTP]")) << "saved into the named file";
    EXPECT_EQ(FileBytes(m_server.IniPath()), beside) << "the file beside the program untouched";
}

TEST_F(Service, ConfigFileThatIsNewReadOnlyOrInAMissingFolder)
{
    const QString fresh = m_other.filePath(QStringLiteral("new.ini"));
    // A new file means the default port, which another program here may hold.
    m_server.SetPrivateNetwork(true);
    // mid(1) keeps only the second element, so the single argument "--config=<path>" tests the
    // joined form of the option.
    ASSERT_TRUE(m_server.Start(WithConfig(QStringLiteral("--config=") + fresh).mid(1), "Default8"));
    ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."));
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    m_server.SetPrivateNetwork(false);
    // A file that did not exist is created with defaults, starting with the [SERVER] section and
    // port 8888.
    EXPECT_TRUE(FileBytes(fresh).startsWith("[SERVER]\r\nWELCOME=HA V0.9\r\nPORT=8888\r\n"));
    EXPECT_EQ(FileMode(fresh), 0600u) << "a file the server creates is its owner's alone";

    const QString readOnly = OtherIni();
    ASSERT_TRUE(QFile::setPermissions(readOnly, QFile::ReadOwner));
    const QByteArray before = FileBytes(readOnly);
    // A read-only file still lets the server start. Only the save on stop fails, which gives exit
    // code 1 and the message, and leaves the bytes as they were.
    ASSERT_TRUE(m_server.Start(WithConfig(readOnly)));
    ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."));
    EXPECT_EQ(m_server.Stop(SIGTERM), 1);
    EXPECT_EQ(m_server.ErrorsBesideStartNotices(), "Unable to write to " + readOnly.toLocal8Bit() + ".\n");
    EXPECT_EQ(FileBytes(readOnly), before);

    ASSERT_TRUE(m_server.Start(WithConfig(QStringLiteral("/nonexistent/folder/Config.INI"))));
    // A folder that does not exist stops the start at once with code 2, before anything is read.
    EXPECT_EQ(ExitCode(), 2);
    EXPECT_TRUE(m_server.Process().readAllStandardError().startsWith(
        "ha-serverd: --config /nonexistent/folder/Config.INI: the folder /nonexistent/folder does not exist\n"));
    // "--config" given last, with no value, is also exit code 2.
    ASSERT_TRUE(m_server.Start({QStringLiteral("--config")}));
    EXPECT_EQ(ExitCode(), 2) << "--config without its file";
}

TEST_F(Service, SetPasswordFromAPipeIsTheOneAStartedServerTakes)
{
    const QString path = m_other.filePath(QStringLiteral("Config.INI"));
    const QByteArray port = "PORT=" + QByteArray::number(m_server.Port()) + "\r\n";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[SERVER]\r\n" + port);
    file.close();
    QFile input(m_other.filePath(QStringLiteral("input")));
    ASSERT_TRUE(input.open(QIODevice::WriteOnly));
    // Only the first line is taken, with its CR LF removed, so "new pass" is stored. The second
    // line shows that nothing more is read.
    input.write("new pass\r\nnot read\n");
    input.close();
    m_server.SetStandardInput(input.fileName());
    ASSERT_TRUE(m_server.Start({QStringLiteral("--set-password"), QStringLiteral("--config"), path}));
    EXPECT_EQ(ExitCode(), 0) << m_server.Process().readAllStandardError().constData();
    // A successful run with input that is no terminal writes nothing to either output stream.
    EXPECT_TRUE(m_server.OutputLines().isEmpty()) << "nothing on standard output";
    EXPECT_TRUE(m_server.Process().readAllStandardError().isEmpty());
    EXPECT_TRUE(FileBytes(path).contains("PWD=" + HeadlessServer::Scrambled("new pass") + "\r\n"));
    EXPECT_TRUE(FileBytes(path).contains(port)) << "the rest of the file kept";

    // The server started on it takes the new password.
    m_server.SetStandardInput(QStringLiteral("/dev/null"));
    ASSERT_TRUE(m_server.Start(WithConfig(path)));
    EXPECT_TRUE(LogsInWith("new pass"));
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
}

// Every key is checked before any is written: a value the file cannot hold (here a zero
// byte in another key) leaves the old password in place, not a new one behind an error.
TEST_F(Service, SetPasswordRefusesWhatItCannotStoreAndLeavesTheFile)
{
    const QString path = OtherIni();
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        // QByteArrayLiteral takes its length from the literal, so the zero byte and the bytes
        // after it are kept in the file.
        file.write(QByteArrayLiteral("[SMTP]\r\nSERVER=a\0b\r\n"));
    }
    const QByteArray before = FileBytes(path);
    const struct {
        QByteArray input;
        int exitCode;
        QByteArray error;
    } cases[] = {
        {"", 2, "ha-serverd: no password on standard input; the settings file is unchanged\n"},
        {"\n", 2, "ha-serverd: the password is empty; the settings file is unchanged\n"},
        // A login's answer loses its blanks and control bytes at both ends.
        {"newsecret \n", 2, "ha-serverd: the password begins or ends with a blank or a control character, which a login "
                            "never matches; the settings file is unchanged\n"},
        {"   \n", 2, "ha-serverd: the password begins or ends with a blank or a control character, which a login "
                     "never matches; the settings file is unchanged\n"},
        {QByteArray("\0\n", 2), 2, "ha-serverd: the password begins or ends with a blank or a control character, which "
                                   "a login never matches; the settings file is unchanged\n"},
        {QByteArray("a\0b\n", 4), 2, "ha-serverd: the password holds a NUL; the settings file is unchanged\n"},
        {QByteArray(1024, 'x') + "\n", 2, "ha-serverd: the password is longer than 1023 bytes or holds a character whose "
                                         "stored form the settings file cannot hold; the settings file is unchanged\n"},
        {"caf\xc3\xa9\n", 1, "Unable to write to " + path.toLocal8Bit() + ".\n"},
        {"new pass\n", 1, "Unable to write to " + path.toLocal8Bit() + ".\n"},
    };
    for (const auto &c : cases) {
        QFile input(m_other.filePath(QStringLiteral("input")));
        ASSERT_TRUE(input.open(QIODevice::WriteOnly));
        input.write(c.input);
        input.close();
        m_server.SetStandardInput(input.fileName());
        ASSERT_TRUE(m_server.Start(WithConfig(path) << QStringLiteral("--set-password")));
        EXPECT_EQ(ExitCode(), c.exitCode) << c.input.constData();
        EXPECT_EQ(m_server.Process().readAllStandardError(), c.error);
        // The file is compared byte for byte after every case, the exit-code-1 ones included, so a
        // partial write would show.
        EXPECT_EQ(FileBytes(path), before) << c.input.constData();
    }
}

// Only a regular file is a settings file: a FIFO would hold the start up for good, and a
// device such as /dev/zero would be read without end.
TEST_F(Service, ASettingsFileThatIsNotARegularFileStopsTheStart)
{
    const QString fifo = m_other.filePath(QStringLiteral("fifo.ini"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QFile input(m_other.filePath(QStringLiteral("input")));
    ASSERT_TRUE(input.open(QIODevice::WriteOnly));
    input.write("new pass\n");
    input.close();
    m_server.SetStandardInput(input.fileName());
    // Two paths, each with and without --set-password, make four runs that must each refuse the
    // file.
    for (const QString &path : {fifo, QStringLiteral("/dev/zero")}) {
        for (const QStringList &more : {QStringList(), QStringList{QStringLiteral("--set-password")}}) {
            const std::string run = (WithConfig(path) + more).join(QLatin1Char(' ')).toStdString();
            ASSERT_TRUE(m_server.Start(WithConfig(path) + more));
            EXPECT_EQ(ExitCode(), 2) << run;
            EXPECT_EQ(m_server.Process().readAllStandardError(),
                      path.toLocal8Bit() + ": cannot read it: not a regular file.\n") << run;
            // Killing and waiting ends any run that did hang before the next Start, and does
            // nothing to one that has already exited.
            m_server.Process().kill();
            m_server.Process().waitForFinished();
        }
    }
}

// On a terminal the password is asked twice and never shown: the terminal here echoes
// what is typed unless the program turns that off.
TEST_F(Service, SetPasswordOnATerminalAsksTwiceWithoutEcho)
{
    for (const bool same : {false, true}) {
        PtyPair terminal;
        ASSERT_TRUE(terminal.IsValid());
        // The slave is opened with O_NOCTTY so the test does not take it as its controlling
        // terminal. The modes set here stay on the pty after the close.
        const int slave = ::open(QFile::encodeName(terminal.SlavePath()).constData(), O_RDWR | O_NOCTTY);
        termios cooked {};
        ASSERT_EQ(::tcgetattr(slave, &cooked), 0);
        // ECHO and ICANON make a plain line-editing terminal that would show each typed byte.
        // ICRNL turns the typed CR into the newline that ends a line.
        cooked.c_lflag |= ECHO | ICANON;
        cooked.c_iflag |= ICRNL;
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &cooked), 0);
        ::close(slave);

        const QString path = OtherIni();
        const QByteArray before = FileBytes(path);
        m_server.SetStandardInput(terminal.SlavePath());
        ASSERT_TRUE(m_server.Start(WithConfig(path) << QStringLiteral("--set-password")));
        QByteArray prompts;
        const auto waitPrompt = [&](const QByteArray &prompt) {
            return WaitFor([&] {
                prompts += m_server.Process().readAllStandardError();
                return prompts.endsWith(prompt);
            });
        };
        ASSERT_TRUE(waitPrompt("New server password: ")) << prompts.constData();
        ASSERT_TRUE(terminal.WriteAll("typed\r"));
        // The newline before the second prompt comes from the program on standard error, because
        // the Enter typed was not echoed.
        ASSERT_TRUE(waitPrompt("\nThe same again: ")) << prompts.constData();
        ASSERT_TRUE(terminal.WriteAll(same ? "typed\r" : "other\r"));
        EXPECT_EQ(ExitCode(), same ? 0 : 2);
        prompts += m_server.Process().readAllStandardError();
        // Any echo would be waiting on the master side, so empty shows that neither answer was
        // shown.
        EXPECT_EQ(terminal.ReadAvailable(), "") << "nothing typed was shown";
        if (same) {
            EXPECT_TRUE(FileBytes(path).contains("PWD=" + HeadlessServer::Scrambled("typed") + "\r\n"));
        } else {
            EXPECT_TRUE(prompts.endsWith("ha-serverd: the two passwords differ; the settings file is unchanged\n"));
            EXPECT_EQ(FileBytes(path), before);
        }
    }
}

// Interrupted at the prompt, the program gives the terminal its echo back.
TEST_F(Service, SetPasswordInterruptedLeavesTheTerminalAsItWas)
{
    PtyPair terminal;
    ASSERT_TRUE(terminal.IsValid());
    const QByteArray slavePath = QFile::encodeName(terminal.SlavePath());
    // The slave stays open until the end so the modes can be read while the program asks and after
    // it has died.
    const int slave = ::open(slavePath.constData(), O_RDWR | O_NOCTTY);
    termios cooked {};
    ASSERT_EQ(::tcgetattr(slave, &cooked), 0);
    cooked.c_lflag |= ECHO | ICANON;
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &cooked), 0);

    m_server.SetStandardInput(terminal.SlavePath());
    ASSERT_TRUE(m_server.Start(WithConfig(OtherIni()) << QStringLiteral("--set-password")));
    QByteArray prompts;
    ASSERT_TRUE(WaitFor([&] {
        prompts += m_server.Process().readAllStandardError();
        return prompts.endsWith("New server password: ");
    }));
    termios during {};
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "hidden while asked";
    ::kill(pid_t(m_server.Pid()), SIGINT);
    ASSERT_TRUE(m_server.Process().waitForFinished(5000));
    // QProcess reports a death by signal as CrashExit. The echo seen afterwards shows that the
    // terminal mode was put back even so.
    EXPECT_EQ(m_server.Process().exitStatus(), QProcess::CrashExit) << "ended by the signal, as before";
    termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "the echo is back";
    ::close(slave);
}

TEST_F(Service, SighupSavesAndEndsAsSigtermDoesAndStraySignalsChangeNothing)
{
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(m_server.WaitForLine("Waiting for client..."));
    // After each signal a fresh login must still succeed, which shows the signal neither ended nor
    // stalled the server.
    for (const int stray : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
        ::kill(pid_t(m_server.Pid()), stray);
        auto client = LogIn(m_server.Port());
        EXPECT_EQ(client->Received(), kLoggedIn) << "still serving after signal " << stray;
    }
    // Removing the file first lets its return show that SIGHUP saved before exiting 0.
    QFile::remove(m_server.IniPath());
    EXPECT_EQ(m_server.Stop(SIGHUP), 0);
    EXPECT_EQ(m_server.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(QFile::exists(m_server.IniPath())) << "saved";
}

// Standard output on a FIFO the test holds: read, left unread, or closed.
class LogPipe : public Service
{
protected:
    void SetUp() override
    {
        // The reader is opened non-blocking before the server starts. Opening a FIFO to read that
        // way succeeds with no writer, and the server's open for writing then finds a reader.
        m_fifo = m_other.filePath(QStringLiteral("log"));
        ASSERT_EQ(::mkfifo(QFile::encodeName(m_fifo).constData(), 0600), 0);
        m_reader = ::open(QFile::encodeName(m_fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_reader, 0);
        m_server.SetStandardOutput(m_fifo);
        ASSERT_TRUE(m_server.Start());
        ASSERT_TRUE(WaitRead("Waiting for client...\n"));
    }

    void TearDown() override
    {
        // A test that closed the reader itself sets it to -1, so it is not closed twice.
        if (m_reader >= 0)
            ::close(m_reader);
    }

    // Reads the FIFO until what came holds `text`.
    bool WaitRead(const QByteArray &text, int timeoutMs = 10000)
    {
        // Each check drains all that is there. On an empty FIFO the non-blocking read gives -1 and
        // ends the inner loop. m_read keeps everything read across checks and calls.
        return WaitFor([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(m_reader, buffer, sizeof buffer)) > 0)
                m_read.append(buffer, n);
            return m_read.contains(text);
        }, timeoutMs);
    }

    QString m_fifo;
    int m_reader = -1;
    QByteArray m_read;
};

TEST_F(LogPipe, AReaderThatWentAwayKillsNothing)
{
    ::close(m_reader);
    m_reader = -1;
    for (int i = 0; i < 3; ++i) {
        auto client = LogIn(m_server.Port());
        EXPECT_EQ(client->Received(), kLoggedIn);
    }
    QFile::remove(m_server.IniPath());
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    EXPECT_EQ(m_server.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(QFile::exists(m_server.IniPath()));
}

TEST_F(LogPipe, AStalledReaderHoldsNothingUpAndHearsWhatItMissed)
{
    // Far more log than the pipe and the server's buffer hold together.
    auto talker = LogIn(m_server.Port());
    // 40 lines of 50002 bytes each are logged while nothing reads the FIFO.
    const QByteArray line = QByteArray(50000, 'x') + "\r\n";
    for (int i = 0; i < 40; ++i)
        talker->Send(line);
    talker->Send("com?\r\n");
    // An answer to "com?" shows that commands are still handled while the log is stalled.
    EXPECT_TRUE(WaitFor([&] { return talker->Received().startsWith(kLoggedIn + "Current Port"); }))
        << talker->Received().constData();
    auto second = LogIn(m_server.Port());
    EXPECT_EQ(second->Received(), kLoggedIn) << "the server still serves";

    // Reading resumes here, and the server reports that it dropped lines.
    ASSERT_TRUE(WaitRead(" log lines were dropped: the output was not being read\n"));
    for (const QByteArray &entry : m_read.split('\n')) {
        if (entry.startsWith("Received : 'x")) {
            // Each logged line must be whole: "Received : '" is 12 bytes, plus 50000 x's and the
            // closing quote, which makes 50013 once split at the newline.
            EXPECT_EQ(entry.size(), 50013) << "whole lines only";
        }
    }

    QFile::remove(m_server.IniPath());
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
    EXPECT_TRUE(QFile::exists(m_server.IniPath()));
}

// Run as another user, the server cannot open root's pipe anew without blocking; each
// write then says itself that it may not wait, and a stalled reader still holds nothing up.
TEST_F(Service, AStalledPipeOfAnotherUserHoldsNothingUp)
{
    // Root is needed to start the server as another user, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the server as another user";
    constexpr int kNobody = 65534;
    const QString fifo = m_other.filePath(QStringLiteral("log"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Other users may list and enter the folder, so the server running as the other user can reach
    // its settings file.
    ASSERT_TRUE(QFile::setPermissions(m_server.Folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                             | QFile::ReadOther | QFile::ExeOther));
    // The settings file is handed to that user so the server can read it.
    ASSERT_EQ(::chown(QFile::encodeName(m_server.IniPath()).constData(), kNobody, kNobody), 0);
    HeadlessServer::Limits asNobody;
    asNobody.runAsUser = kNobody;
    m_server.SetLimits(asNobody);
    m_server.SetStandardOutput(fifo);
    ASSERT_TRUE(m_server.Start());
    // The first bytes read show that the server has opened the FIFO and logs into it.
    ASSERT_TRUE(WaitFor([&] {
        char buffer[4096];
        return ::read(reader, buffer, sizeof buffer) > 0;
    })) << "the server writes its log";

    auto talker = LogIn(m_server.Port());
    const QByteArray line = QByteArray(50000, 'x') + "\r\n";
    for (int i = 0; i < 40; ++i)
        talker->Send(line);
    auto second = LogIn(m_server.Port());
    EXPECT_EQ(second->Received(), kLoggedIn) << "the server still serves";
    m_server.Stop(SIGTERM);         // its save into root's folder fails: not what is tested
    EXPECT_EQ(m_server.Process().exitStatus(), QProcess::NormalExit);
    ::close(reader);
}

// A line longer than the log's whole buffer is written, not dropped, when nothing waits.
TEST_F(LogPipe, ALineLongerThanTheBufferIsWrittenWhole)
{
    auto client = LogIn(m_server.Port());
    // The line is 1048000 bytes. It must come through whole, with no "dropped" notice, while the
    // reader keeps reading.
    client->Send(QByteArray(1048000, 'y') + "\r\n");
    EXPECT_TRUE(WaitRead("Received : '" + QByteArray(1048000, 'y') + "'\n"));
    EXPECT_FALSE(m_read.contains("dropped"));
}

// A datagram socket stands in for systemd's NOTIFY_SOCKET.
class Readiness : public Service
{
protected:
    void SetUp() override
    {
        // Non-blocking, so Message returns at once when no datagram is queued.
        m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(m_other.filePath(QStringLiteral("notify")));
        // A strict "less than" leaves at least one zero byte in the zeroed sun_path after the
        // copy.
        ASSERT_LT(size_t(path.size()), sizeof address.sun_path);
        std::copy(path.begin(), path.end(), address.sun_path);
        // bind creates the socket file that the server is then told of through NOTIFY_SOCKET.
        ASSERT_EQ(::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        m_server.SetEnvironment(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(path));
    }

    void TearDown() override { ::close(m_socket); }

    QByteArray Message()
    {
        char buffer[512];
        // Each recv takes one whole datagram. 0 or -1, the latter also when nothing is queued,
        // yields an empty array.
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, n) : QByteArray();
    }

    int m_socket = -1;

    // The next message within `timeoutMs`, or nothing.
    QByteArray NextMessage(int timeoutMs = 5000)
    {
        QByteArray message;
        // The assignment inside the check keeps the first non-empty message for the caller.
        WaitFor([&] { return !(message = Message()).isEmpty(); }, timeoutMs);
        return message;
    }

    // Where `server` says it listens: "[::]:8888".
    static QByteArray Endpoint(HeadlessServer &server)
    {
        const QByteArray errors = server.Process().readAllStandardError();
        const qsizetype at = errors.indexOf("Listening on ");
        // 13 is the length of "Listening on ", so "Listening on [::]:8888, clear text" gives
        // "[::]:8888". Reading consumes standard error so far, so it is called once per server.
        return at < 0 ? QByteArray() : errors.mid(at + 13, errors.indexOf(',', at) - at - 13);
    }
};

TEST_F(Readiness, ToldOnceListeningThenTheStatusAsItChanges)
{
    PtyPair controller;
    ASSERT_TRUE(controller.IsValid());
    // This server has a controller pty of its own, so the test can close it and see COM1 lost. It
    // notifies on the fixture's socket.
    HeadlessServer server(QStringLiteral(HA_SERVERD_EXE), controller.SlavePath());
    server.SetEnvironment(QStringLiteral("NOTIFY_SOCKET"), m_other.filePath(QStringLiteral("notify")));
    ASSERT_TRUE(server.Start());
    const QByteArray ready = NextMessage();
    // By the time READY arrives, the server has already logged that it waits for clients.
    EXPECT_TRUE(server.OutputLines().contains("Waiting for client...")) << "not before listening";
    const QByteArray listening = "Listening on " + Endpoint(server);
    EXPECT_EQ(ready, "READY=1\nSTATUS=" + listening + "; COM1 open; 0 clients");

    auto client = LogIn(server.Port());
    EXPECT_EQ(NextMessage(), "STATUS=" + listening + "; COM1 open; 1 client");
    // Closing the master loses COM1. Then "close" gives up the port, and "exit" ends the client.
    // Each change must bring exactly one status message.
    controller.CloseMaster();
    EXPECT_EQ(NextMessage(), "STATUS=" + listening + "; COM1 lost; 1 client");
    client->Send("close\r\n");
    EXPECT_EQ(NextMessage(), "STATUS=" + listening + "; no serial port; 1 client");
    client->Send("exit\r\n");
    EXPECT_EQ(NextMessage(), "STATUS=" + listening + "; no serial port; 0 clients");
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_TRUE(Message().isEmpty()) << "one message a change";
}

TEST_F(Readiness, TheWatchdogHearsFromTheLoopAtHalfItsPeriodAndNotWhileItIsStopped)
{
    // A period of 400000 microseconds is 400 ms, so a ping is expected every 200 ms.
    m_server.SetEnvironment(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(NextMessage().startsWith("READY=1\n"));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(NextMessage(1000), "WATCHDOG=1");
    // Three pings take at least 400 ms: the first may come at once, and the other two 200 ms
    // apart.
    EXPECT_GE(clock.elapsed(), 3 * 200 - 200) << "every 200 ms, not at once";

    ASSERT_EQ(::kill(pid_t(m_server.Pid()), SIGSTOP), 0);
    // Drains what was queued before the stop, so the wait below sees only what the stopped process
    // sends.
    while (!Message().isEmpty()) {
    }
    EXPECT_TRUE(NextMessage(1000).isEmpty()) << "a loop that does not turn says nothing";
    ASSERT_EQ(::kill(pid_t(m_server.Pid()), SIGCONT), 0);
    // Once resumed, the loop turns and pings again within a second.
    EXPECT_EQ(NextMessage(1000), "WATCHDOG=1");
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
}

TEST_F(Readiness, NoWatchdogUnlessAskedFor)
{
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(NextMessage().startsWith("READY=1\n"));
    // Without WATCHDOG_USEC, no ping follows READY within a second.
    EXPECT_TRUE(NextMessage(1000).isEmpty());
    EXPECT_EQ(m_server.Stop(SIGTERM), 0);
}

TEST_F(Readiness, NeverToldWhenTheListenerCannotStart)
{
    // Another listener holds the port, so the server cannot listen. It must exit 1 with the error
    // and never send READY.
    const PortBlocker blocker(m_server.Port());
    ASSERT_TRUE(blocker.IsListening());
    ASSERT_TRUE(m_server.Start());
    EXPECT_EQ(m_server.WaitForExit(), 1);
    const QByteArray errors = m_server.ErrorsBesideStartNotices();
    EXPECT_TRUE(errors.startsWith("cannot listen on [::]:")) << errors.constData();
    EXPECT_TRUE(Message().isEmpty());
}

} // namespace
