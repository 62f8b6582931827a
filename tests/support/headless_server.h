#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// The real program run headless from a copy in a fresh folder, as an installation runs it,
// with a Config.INI of the test's making: a free loopback port, the password of
// login_steps.h, and COM1..COM3 leading nowhere unless given.
class HeadlessServer
{
public:
    explicit HeadlessServer(const QString &executable, const QString &com1 = QStringLiteral("/nonexistent/1"));
    ~HeadlessServer();

    QString IniPath() const;
    // The folder the program and its Config.INI live in.
    QString Folder() const { return m_dir.path(); }
    quint16 Port() const { return m_port; }
    // Writes Config.INI, readable and writable by its owner only.
    void WriteIni(const QByteArray &bytes);
    void AppendIni(const QByteArray &bytes);
    static QByteArray Scrambled(const QByteArray &clear);

    // Resource limits the next Start gives the program; 0 leaves one as it is.
    struct Limits {
        int softDescriptors = 0;
        int hardDescriptors = 0;
        qint64 addressSpaceBytes = 0;
        int runAsUser = -1;         // a user (and its group) the program runs as, when root
    };
    void SetLimits(const Limits &limits) { m_limits = limits; }
    // For the next Start: the program runs in a network namespace of its own, where the
    // default port 8888 is free whatever listens on it here (a new user namespace makes it
    // for a user who is not root). Nothing can connect to it from the test.
    void SetPrivateNetwork(bool privateNetwork) { m_privateNetwork = privateNetwork; }
    // For the next Start: an environment variable, and where standard output and input go
    // in place of the log file and nothing (a FIFO, a pseudo-terminal).
    void SetEnvironment(const QString &name, const QString &value) { m_extraEnvironment.insert(name, value); }
    void SetStandardOutput(const QString &path) { m_standardOutput = path; }
    void SetStandardInput(const QString &path) { m_standardInput = path; }

    // Starts the program; `maxDescriptors` above 0 sets its open-file limit, soft and hard.
    bool Start(const QStringList &arguments = {QStringLiteral("--headless")},
               const QByteArray &defaultPassword = {}, int maxDescriptors = 0);
    QProcess &Process() { return m_process; }
    qint64 Pid() const { return m_process.processId(); }

    // Waits until standard output holds `line` as a whole line, at least `count` times.
    bool WaitForLine(const QByteArray &line, int count = 1, int timeoutMs = 5000);
    // Standard output goes to this file.
    QString LogPath() const;
    // Every line written to standard output so far.
    QList<QByteArray> OutputLines();
    // Sends `signal` and waits for the exit; the exit code.
    int Stop(int signal);
    // Waits for the program to end by itself; its exit code, or -1 when it did not end
    // (or died of a signal).
    int WaitForExit(int timeoutMs = 10000);
    // What the program wrote to standard error so far, without the notices of its start:
    // the settings file it chose ("Settings file: ..."), where it listens ("Listening on
    // ..."), and the serial ports that did not open ("COM1 = /nonexistent/1: does not
    // exist"), which tests of other texts need not know.
    QByteArray ErrorsBesideStartNotices();

    // Figures read from /proc for the running program.
    qint64 ResidentKiB() const;
    qint64 CpuMs() const;           // user + system time
    int OpenDescriptors() const;

private:
    QTemporaryDir m_dir;
    QString m_exe;
    quint16 m_port;
    QProcess m_process;
    Limits m_limits;
    bool m_privateNetwork = false;
    QProcessEnvironment m_extraEnvironment;
    QString m_standardOutput;
    QString m_standardInput;
};

// A TCP port nothing listens on right now, on IPv4 loopback nor on any IPv6 address,
// drawn from below the range the system gives outgoing connections.
quint16 FreeLoopbackPort();
