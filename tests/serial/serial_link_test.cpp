// The serial link against pseudo-terminals: the test holds each master side as the
// controller, and SetDevices maps COM numbers to slave paths or to paths that do not exist.
#include "serial/serial_link.h"

#include "serial/serial_device.h"

#include "pty_pair.h"
#include "terminal_line.h"
#include "wait_for.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>

namespace {

QString MissingDevice(int number)
{
    return QStringLiteral("/nonexistent-ha-serial-test/tty%1").arg(number);
}

QByteArray Pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i % 251);   // prime, so pieces cut at 2048 do not line up with it
    return bytes;
}

QByteArray AllByteValues()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

// What the link reported: each piece delivered with the tick that delivered it, its log
// lines, the ports it tried to open and how often its state changed. `onReceive` runs
// inside a delivery, after it was recorded.
struct Deliveries : SerialEvents
{
    const SerialLink *link = nullptr;
    QList<QByteArray> pieces;
    QList<quint64> ticks;
    QList<QByteArray> log;
    QList<int> attempts;
    QList<QByteArray> failures;     // "COMn = device: reason"
    int portChanges = 0;
    std::function<void()> onReceive;

    void ReceiveData(const char *data, qsizetype size) override
    {
        pieces << QByteArray(data, size);
        ticks << link->TickCount();
        if (onReceive)
            onReceive();
    }
    void SerialLog(const QByteArray &line) override { log << line; }
    void PortChanged() override { ++portChanges; }
    void OpenAttempted(int number) override { attempts << number; }
    void OpenFailed(int number, const QString &device, const QByteArray &reason) override
    {
        failures << ("COM" + QByteArray::number(number + 1) + " = " + device.toLocal8Bit() + ": " + reason);
    }

    QByteArray All() const
    {
        QByteArray all;
        for (const QByteArray &piece : pieces)
            all += piece;
        return all;
    }
    QList<qsizetype> Sizes() const
    {
        QList<qsizetype> sizes;
        for (const QByteArray &piece : pieces)
            sizes << piece.size();
        return sizes;
    }
};

void Collect(SerialLink &link, Deliveries &into)
{
    into.link = &link;
    link.SetEvents(&into);
}

// Runs the event loop until the link has run `count` more ticks.
bool WaitTicks(const SerialLink &link, quint64 count)
{
    const quint64 target = link.TickCount() + count;
    return WaitFor([&] { return link.TickCount() >= target; });
}

// Runs an event loop of the kind the application runs for `ms`. Unlike WaitFor, it never
// sleeps between its passes, so a descriptor that is always ready keeps it busy.
void RunEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double ProcessCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The lock file name QSerialPort and UUCP programs use for a device under /dev.
QString LockFilePath(const QString &device)
{
    QString name = device;
    name.remove(0, int(sizeof "/dev/") - 1).replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("/var/lock/LCK..") + name;
}

// Something that keeps a device from being used while it lives; released on destruction.
using Hold = std::shared_ptr<void>;

Hold ReleasedBy(std::function<void()> release)
{
    return std::make_shared<QScopeGuard<std::function<void()>>>(std::move(release));
}

Hold HoldWithFd(const QString &device, const std::function<void(int)> &claim)
{
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1)
        return nullptr;
    claim(fd);
    return ReleasedBy([fd] { ::close(fd); });
}

Hold HoldWithLockFile(const QString &device, pid_t owner)
{
    const QString path = LockFilePath(device);
    QFile lock(path);
    if (!lock.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return nullptr;
    // The HDB form minicom and cu write: the PID right-aligned in ten columns.
    lock.write(QByteArray::number(qint64(owner)).rightJustified(10, ' ') + '\n');
    lock.close();
    return ReleasedBy([path] { QFile::remove(path); });
}

pid_t DeadProcessId()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class SerialLinkTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_com1.IsValid());
        Collect(m_link, m_delivered);
    }

    // Opens COM1 on m_com1 and collects what the link delivers.
    void OpenCom1()
    {
        m_link.SetDevices({m_com1.SlavePath()});
        m_link.SetComPort(0);
        ASSERT_TRUE(m_link.OpenPort());
    }

    PtyPair m_com1;
    Deliveries m_delivered;
    SerialLink m_link;
};

// --- ScanPorts ---------------------------------------------------------------------------

// Which of COM1..COM3 are present decides which the scan opens, and which it tries.
TEST_F(SerialLinkTest, ScanTriesThePortsInOrderUntilOneOpens)
{
    const struct {
        const char *name;
        bool present[3];
        QList<int> attempts;
        QByteArray log;
        int comPort;
        bool open;
    } cases[] = {
        {"all present", {true, true, true}, {0}, "Port Open on Com1", 0, true},
        {"COM2 and COM3 present", {false, true, true}, {0, 1}, "Port Open on Com2", 1, true},
        {"COM3 alone present", {false, false, true}, {0, 1, 2}, "Port Open on Com3", 2, true},
        {"none present: COM3 is tried twice", {false, false, false}, {0, 1, 2, 2}, "Unable to open port", 2,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair ptys[3];
        QList<QString> devices;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(ptys[i].IsValid());
            devices << (c.present[i] ? ptys[i].SlavePath() : MissingDevice(i + 1));
        }
        Deliveries delivered;
        SerialLink link;
        Collect(link, delivered);
        link.SetDevices(devices);

        link.ScanPorts();

        EXPECT_EQ(delivered.attempts, c.attempts);
        EXPECT_EQ(delivered.log, QList<QByteArray>{c.log});
        const qsizetype devicesTried = QSet<int>(c.attempts.cbegin(), c.attempts.cend()).size();
        EXPECT_EQ(delivered.failures.size(), devicesTried - (c.open ? 1 : 0)) << "one line per device that failed";
        EXPECT_EQ(link.ComPort(), c.comPort);
        ASSERT_EQ(link.IsPortOpen(), c.open);
        if (c.open) {
            ASSERT_TRUE(ptys[c.comPort].WriteAll("from the open port"));
            EXPECT_TRUE(WaitFor([&] { return delivered.All() == "from the open port"; }));
        }
    }
}

// COM1 is present, and another program may hold it; the scan must then go on to COM2.
TEST_F(SerialLinkTest, ScanPassesOverAPortHeldElsewhere)
{
    const bool lockDirectoryWritable = QFileInfo(QStringLiteral("/var/lock/")).isWritable();
    struct Case
    {
        const char *name;
        std::function<Hold(const QString &device)> hold;
        const char *expectedLog;
        bool needsLockDirectory = false;
    };
    const Case cases[] = {
        {"another serial link holds it",
         [](const QString &device) {
             auto other = std::make_shared<SerialLink>();
             other->SetDevices({device});
             return other->OpenPort() ? Hold(other) : nullptr;
         },
         "Port Open on Com2"},
        // QSerialPort alone would take this for stale and delete it.
        {"a UUCP lock file names a live process",
         [](const QString &device) { return HoldWithLockFile(device, 1); }, "Port Open on Com2",
         true},
        // Root opens an exclusive terminal regardless; the link must still refuse it.
        {"another descriptor set TIOCEXCL",
         [](const QString &device) {
             return HoldWithFd(device, [](int fd) { ::ioctl(fd, TIOCEXCL); });
         },
         "Port Open on Com2"},
        {"another descriptor holds its flock",
         [](const QString &device) {
             return HoldWithFd(device, [](int fd) { ::flock(fd, LOCK_EX); });
         },
         "Port Open on Com2"},
        {"a lock file left by a dead process does not hold it",
         [](const QString &device) { return HoldWithLockFile(device, DeadProcessId()); },
         "Port Open on Com1", true},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsLockDirectory && !lockDirectoryWritable) {
            std::cerr << "[   NOTE   ] /var/lock is not writable here: case \"" << c.name
                      << "\" not run\n";
            continue;
        }
        PtyPair com1;
        PtyPair com2;
        const Hold hold = c.hold(com1.SlavePath());
        ASSERT_TRUE(hold) << "could not set the case up";
        Deliveries reported;
        SerialLink link;
        Collect(link, reported);
        link.SetDevices({com1.SlavePath(), com2.SlavePath()});

        link.ScanPorts();

        EXPECT_EQ(reported.log, QList<QByteArray>({c.expectedLog}));
        if (QByteArray(c.expectedLog) == "Port Open on Com2") {
            EXPECT_EQ(reported.failures,
                      QList<QByteArray>{"COM1 = " + com1.SlavePath().toLocal8Bit() + ": busy: held by another program"});
        }
        if (c.needsLockDirectory && link.ComPort() == 1) {
            EXPECT_TRUE(QFile::exists(LockFilePath(com1.SlavePath())))
                << "the holder's lock file was deleted";
        }
    }
}

// --- OpenPort ------------------------------------------------------------------------------

TEST_F(SerialLinkTest, OpenPortFailsOnPathsThatAreNoUsableTerminal)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString regularFile = scratch.filePath(QStringLiteral("ttyFile"));
    {
        QFile file(regularFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("contents");
    }
    const QString missing = scratch.filePath(QStringLiteral("ttyMissing"));
    struct Case
    {
        const char *name;
        QList<QString> devices;
        int number;
        QByteArray reason;          // what a person is told, after "COMn = device: "
    };
    const Case cases[] = {
        {"no entry for the number", {m_com1.SlavePath()}, 3, "no device"},
        {"empty path", {QString()}, 0, "no device"},
        {"path that does not exist", {missing}, 0, "does not exist"},
        {"regular file", {regularFile}, 0, "not a serial device"},
        {"/dev/null", {QStringLiteral("/dev/null")}, 0, "not a serial device"},
        {"directory", {scratch.path()}, 0, std::strerror(EISDIR)},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Deliveries reported;
        SerialLink link;
        Collect(link, reported);
        link.SetDevices(c.devices);
        link.SetComPort(c.number);

        EXPECT_FALSE(link.OpenPort());
        EXPECT_FALSE(link.IsPortOpen());
        EXPECT_EQ(link.ComPort(), c.number);
        EXPECT_EQ(reported.failures, QList<QByteArray>{"COM" + QByteArray::number(c.number + 1) + " = "
                                                        + c.devices.value(c.number).toLocal8Bit() + ": " + c.reason});
    }
    // The remedy for the usual case of a user outside the group that owns serial devices.
    EXPECT_EQ(serial_device::OpenFailure(EACCES), QByteArray(std::strerror(EACCES)) + ": the user needs the dialout group");
    EXPECT_FALSE(QFile::exists(missing));   // never created
    QFile file(regularFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "contents");
}

// Each open applies the line set last, whatever the line before it: the link's first
// open gets the defaults, and a line set while the port is open waits for the next open.
// A pseudo-terminal keeps 8 data bits and no parity bit whatever it is asked: those two
// are not seen here, but what it keeps of the parity (PARODD, CMSPAR) tells which was
// asked for, and its refusal must leave the port open and working.
TEST_F(SerialLinkTest, EachOpenAppliesTheLineSettings)
{
    const TerminalObserver observer(m_com1.SlavePath());
    ASSERT_TRUE(observer.IsValid());
    const struct {
        const char *name;
        std::optional<SerialLineSettings> line;     // none: never set
        qint64 speed;
        tcflag_t parity;                            // of PARODD and CMSPAR
        tcflag_t stopBits;                          // CSTOPB or 0
        tcflag_t hardwareFlow;                      // CRTSCTS or 0
        tcflag_t softwareFlow;                      // of IXON and IXOFF
    } cases[] = {
        {"defaults", std::nullopt, 9600, 0, 0, 0, 0},
        {"115200 7E2 rtscts", SerialLineSettings{115200, 7, SerialParity::Even, 2, SerialFlow::RtsCts},
         115200, 0, CSTOPB, CRTSCTS, 0},
        {"1200 8O1 xonxoff", SerialLineSettings{1200, 8, SerialParity::Odd, 1, SerialFlow::XonXoff},
         1200, PARODD, 0, 0, IXON | IXOFF},
        {"19200 6M1", SerialLineSettings{19200, 6, SerialParity::Mark, 1, SerialFlow::None},
         19200, PARODD | CMSPAR, 0, 0, 0},
        {"300 5S2", SerialLineSettings{300, 5, SerialParity::Space, 2, SerialFlow::None},
         300, CMSPAR, CSTOPB, 0, 0},
        {"31250, no standard speed", SerialLineSettings{31250, 8, SerialParity::None, 1, SerialFlow::None},
         31250, 0, 0, 0, 0},
        {"defaults again", SerialLineSettings(), 9600, 0, 0, 0, 0},
    };
    m_link.SetDevices({m_com1.SlavePath()});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.line)
            m_link.SetLineSettings(*c.line);
        m_link.ClosePort();
        ASSERT_TRUE(m_link.OpenPort());
        const TerminalLine line = observer.Line();

        EXPECT_EQ(line.outputSpeed, c.speed);
        EXPECT_EQ(line.inputSpeed, c.speed);
        EXPECT_EQ(line.controlFlags & (PARODD | CMSPAR), c.parity);
        EXPECT_EQ(line.controlFlags & CSTOPB, c.stopBits);
        EXPECT_EQ(line.controlFlags & CRTSCTS, c.hardwareFlow);
        EXPECT_EQ(line.inputFlags & (IXON | IXOFF), c.softwareFlow);
        // Raw whatever the line: nothing translated, and under XON/XOFF only XON resumes
        // the output, not any byte the controller sends.
        EXPECT_EQ(line.controlFlags & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(line.inputFlags & (IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(line.outputFlags & OPOST, 0u);
        EXPECT_EQ(line.localFlags & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_TRUE(m_link.WriteText("ping"));
        EXPECT_EQ(m_com1.ReadExactly(4), "ping");

        // An open port keeps its line.
        m_link.SetLineSettings(SerialLineSettings{2400, 7, SerialParity::Odd, 2, SerialFlow::XonXoff});
        EXPECT_EQ(observer.Line().controlFlags, line.controlFlags);
        EXPECT_EQ(observer.Line().outputSpeed, c.speed);
        m_link.SetLineSettings(c.line.value_or(SerialLineSettings()));
    }
}

// The first OpenPort empties what waited; a second one, on the open port, empties nothing.
TEST_F(SerialLinkTest, OpenPortEmptiesTheQueueButOpenPortOnAnOpenPortChangesNothing)
{
    ASSERT_TRUE(m_com1.WriteAll("stale"));
    OpenCom1();
    m_delivered.attempts.clear();
    m_link.SuspendPolling();
    ASSERT_TRUE(m_com1.WriteAll("waiting"));
    ASSERT_TRUE(WaitTicks(m_link, 2));

    EXPECT_TRUE(m_link.OpenPort());
    m_link.SetComPort(1);   // ignored while open

    EXPECT_TRUE(m_delivered.attempts.isEmpty());
    EXPECT_EQ(m_link.ComPort(), 0);
    m_link.ResumePolling();
    ASSERT_TRUE(WaitFor([&] { return m_delivered.All().endsWith("waiting"); }))
        << "input waiting before the second OpenPort was discarded";
    EXPECT_EQ(m_delivered.All(), "waiting") << "input from before the first open was kept";

    // A timer restarted by each call would never tick while calls come every 10 ms.
    ASSERT_TRUE(m_com1.WriteAll("more"));
    EXPECT_TRUE(WaitFor([&] {
        m_link.OpenPort();
        return m_delivered.All().endsWith("more");
    }, 2000));
}

// --- Polling -------------------------------------------------------------------------------

TEST_F(SerialLinkTest, EveryByteValuePassesUnchangedBothWays)
{
    OpenCom1();
    const QByteArray bytes = AllByteValues() + AllByteValues();

    ASSERT_TRUE(m_com1.WriteAll(bytes));
    ASSERT_TRUE(WaitFor([&] { return m_delivered.All().size() >= bytes.size(); }));
    EXPECT_EQ(m_delivered.All(), bytes);

    EXPECT_TRUE(m_link.WriteText(bytes));
    EXPECT_EQ(m_com1.ReadExactly(bytes.size()), bytes);
}

TEST_F(SerialLinkTest, InputWaitingAtOnceComesInPiecesOf2048OnePerTick)
{
    OpenCom1();
    const QByteArray bytes = Pattern(5000);
    m_link.SuspendPolling();
    ASSERT_TRUE(m_com1.WriteAll(bytes));
    ASSERT_TRUE(WaitTicks(m_link, 2));   // all 5000 wait in the driver now

    m_link.ResumePolling();
    ASSERT_TRUE(WaitFor([&] { return m_delivered.All().size() >= bytes.size(); }));

    EXPECT_EQ(m_delivered.Sizes(), QList<qsizetype>({2048, 2048, 904}));
    EXPECT_EQ(m_delivered.All(), bytes);
    ASSERT_EQ(m_delivered.ticks.size(), 3);
    EXPECT_LT(m_delivered.ticks[0], m_delivered.ticks[1]);
    EXPECT_LT(m_delivered.ticks[1], m_delivered.ticks[2]);
}

// A controller that floods the line while nothing is read must be held back by the
// device, not absorbed into an ever-growing buffer; and nothing may be lost or reordered.
TEST_F(SerialLinkTest, FloodWhilePausedIsHeldBackAndThenDeliveredInOrder)
{
    OpenCom1();
    m_link.SuspendPolling();
    const QByteArray flood = Pattern(1 << 20);
    qsizetype accepted = 0;
    int ticksWithoutProgress = 0;
    while (ticksWithoutProgress < 4 && accepted < flood.size()) {
        const qint64 taken = m_com1.WriteSome(flood.mid(accepted, 65536));
        accepted += taken;
        ticksWithoutProgress = taken > 0 ? 0 : ticksWithoutProgress + 1;
        ASSERT_TRUE(WaitTicks(m_link, 1));
    }
    EXPECT_LT(accepted, flood.size()) << "the link kept taking bytes while paused";

    m_link.ResumePolling();
    ASSERT_TRUE(WaitFor([&] { return m_delivered.All().size() >= accepted; }, 20000));
    EXPECT_EQ(m_delivered.All(), flood.left(accepted));
    for (const QByteArray &piece : m_delivered.pieces)
        EXPECT_LE(piece.size(), SerialLink::kInBufSize);
}

// An open port with nothing arriving must not wake the process every period, yet input
// must still reach the handler at the next tick, never more than one period late.
TEST_F(SerialLinkTest, AnIdlePortRunsNoTicksAndInputWaitsAtMostOnePeriod)
{
    OpenCom1();
    const quint64 ticks = m_link.TickCount();
    QTest::qWait(5 * SerialLink::kPollingDelayMs);
    EXPECT_EQ(m_link.TickCount(), ticks) << "an idle port woke the process";

    for (int i = 0; i < 5; ++i) {
        QTest::qWait(7 * i);        // lands at another point of the period each time
        const QByteArray piece = "p" + QByteArray::number(i);
        QElapsedTimer sent;
        sent.start();
        ASSERT_TRUE(m_com1.WriteAll(piece));
        ASSERT_TRUE(WaitFor([&] { return m_delivered.All().endsWith(piece); }));
        EXPECT_LE(sent.elapsed(), SerialLink::kPollingDelayMs + 15) << piece.constData();
    }
}

TEST_F(SerialLinkTest, SuspendedPollingDeliversNothingUntilEveryPauseIsResumed)
{
    OpenCom1();
    m_link.SuspendPolling();
    m_link.SuspendPolling();
    ASSERT_TRUE(m_com1.WriteAll("held"));
    ASSERT_TRUE(WaitTicks(m_link, 3));
    EXPECT_TRUE(m_delivered.pieces.isEmpty());

    m_link.ResumePolling();
    ASSERT_TRUE(WaitTicks(m_link, 3));
    EXPECT_TRUE(m_delivered.pieces.isEmpty()) << "one resume ended two suspends";

    m_link.ResumePolling();
    ASSERT_TRUE(WaitFor([&] { return m_delivered.All() == "held"; }));
}

TEST_F(SerialLinkTest, NothingIsDeliveredAfterClosePortEvenFromInsideADelivery)
{
    OpenCom1();
    int deliveries = 0;
    m_delivered.onReceive = [&] {
        ++deliveries;
        m_link.ClosePort();
    };
    m_link.SuspendPolling();
    ASSERT_TRUE(m_com1.WriteAll(Pattern(5000)));
    ASSERT_TRUE(WaitTicks(m_link, 2));
    m_link.ResumePolling();

    ASSERT_TRUE(WaitFor([&] { return deliveries > 0; }));
    EXPECT_FALSE(m_link.IsPortOpen());
    const quint64 ticks = m_link.TickCount();
    QTest::qWait(5 * SerialLink::kPollingDelayMs);   // what must not happen has had its time
    EXPECT_EQ(deliveries, 1);
    EXPECT_EQ(m_link.TickCount(), ticks) << "the poll timer still runs after ClosePort";

    m_link.ClosePort();   // a second close does nothing
    EXPECT_FALSE(m_link.IsPortOpen());
    SerialLink next;      // the device was released
    next.SetDevices({m_com1.SlavePath()});
    EXPECT_TRUE(next.OpenPort());
}

// Exclusive mode belongs to the device and outlives the descriptor that set it: a port the
// link let go of must not stay closed to every other unprivileged program.
TEST_F(SerialLinkTest, APortTheLinkLetsGoOfLeavesExclusiveMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can open a device in exclusive mode to look at it";
    const struct {
        const char *name;
        std::function<void(std::unique_ptr<SerialLink> &)> letGo;
    } cases[] = {
        {"ClosePort", [](std::unique_ptr<SerialLink> &link) { link->ClosePort(); }},
        {"the link destroyed with the port open", [](std::unique_ptr<SerialLink> &link) { link.reset(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair com1;
        auto link = std::make_unique<SerialLink>();
        link->SetDevices({com1.SlavePath()});
        ASSERT_TRUE(link->OpenPort());
        ASSERT_EQ(com1.SlaveExclusiveMode(), 1) << "the open port is exclusive";
        c.letGo(link);
        EXPECT_EQ(com1.SlaveExclusiveMode(), 0);
    }
}

// --- WriteText -----------------------------------------------------------------------------

TEST_F(SerialLinkTest, WriteTextResults)
{
    EXPECT_FALSE(m_link.WriteText("x")) << "closed port";
    EXPECT_TRUE(m_link.WriteText(QByteArray())) << "empty text, closed port";

    OpenCom1();
    EXPECT_TRUE(m_link.WriteText(QByteArray())) << "empty text, open port";
    EXPECT_TRUE(m_link.WriteText("lights on\n\r"));
    EXPECT_EQ(m_com1.ReadExactly(11), "lights on\n\r");
}

// Lines numbered and padded to `size` bytes with their LF CR, so that a splice, a gap in
// the middle of a line or a change of order shows.
QByteArray NumberedLine(int number, qsizetype size = 100)
{
    QByteArray line = "line " + QByteArray::number(number).rightJustified(6, '0') + ' ';
    return line.leftJustified(size - 2, 'x') + "\n\r";
}

// The numbers of the lines in `received`; -1 for a piece that is not one whole line.
QList<int> LineNumbers(const QByteArray &received, qsizetype size = 100)
{
    QList<int> numbers;
    for (qsizetype at = 0; at < received.size(); at += size) {
        const QByteArray piece = received.mid(at, size);
        const int number = piece.mid(5, 6).toInt();
        numbers << (piece == NumberedLine(number, size) ? number : -1);
    }
    return numbers;
}

// A controller that stops reading: the writer never waits, lines wait whole, and when the
// port has taken nothing for 500 ms the lines that have not begun are dropped and logged.
// Nothing the controller gets is ever part of one line followed by another.
TEST_F(SerialLinkTest, LinesForAControllerThatStopsReadingWaitWholeAndAreDroppedWhole)
{
    OpenCom1();
    const QList<QByteArray> &log = m_delivered.log;
    constexpr int kLines = 20000;   // 2 MB: far more than the pty and the queue hold
    QElapsedTimer writing;
    writing.start();
    for (int n = 0; n < kLines; ++n)
        m_link.WriteText(NumberedLine(n));
    EXPECT_LT(writing.elapsed(), SerialLink::kOutputTimeoutMs) << "the writes waited for the port";
    EXPECT_LE(m_link.QueuedBytes(), SerialLink::kDefaultQueueMax);

    ASSERT_TRUE(WaitFor([&] { return !log.isEmpty(); }, 3000));
    ASSERT_EQ(log.size(), 1);
    ASSERT_TRUE(log[0].startsWith("Controller does not take input: ")) << log[0].constData();
    ASSERT_TRUE(log[0].endsWith(" lines dropped")) << log[0].constData();
    const int dropped = log[0].split(' ').value(5).toInt();

    // The controller reads again: the line that had begun is finished, nothing follows.
    QByteArray received;
    ASSERT_TRUE(WaitFor([&] {
        received += m_com1.ReadAvailable();
        return m_link.QueuedBytes() == 0 && received.size() % 100 == 0;
    }));
    received += m_com1.ReadAvailable();
    const QList<int> numbers = LineNumbers(received);
    EXPECT_FALSE(numbers.contains(-1)) << "a line was cut or spliced";
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(numbers.value(0), 0);
    EXPECT_EQ(numbers.size() + dropped, kLines) << "a line was lost without being counted";
    EXPECT_EQ(log.size(), 1);

    // Lines queued for a controller that keeps reading all arrive, in order, none dropped.
    for (int n = 0; n < 5000; ++n)
        m_link.WriteText(NumberedLine(n));
    const QByteArray drained = m_com1.ReadExactly(5000 * 100, 10000);
    QList<int> expected(5000);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(LineNumbers(drained), expected);
    EXPECT_EQ(log.size(), 1);
}

// 500 ms without progress is 4800 bits at 9600 bit/s; a slower line gets the time of the
// same bits, so a slow controller is not dropped for being slow.
TEST_F(SerialLinkTest, TheTimeWithoutProgressScalesWithASlowerLine)
{
    const struct {
        qint32 speed;
        int ms;
    } rules[] = {{4000000, 500}, {115200, 500}, {9600, 500}, {9599, 501},
                 {4800, 1000},   {1200, 4000},  {300, 16000}, {50, 96000}};
    for (const auto &rule : rules)
        EXPECT_EQ(SerialLink::OutputTimeoutMs(rule.speed), rule.ms) << rule.speed;

    // At 2400 bit/s a controller that stops reading has its lines dropped after 2 s.
    m_link.SetLineSettings(SerialLineSettings{2400, 8, SerialParity::None, 1, SerialFlow::None});
    OpenCom1();
    QElapsedTimer sinceFirstLine;
    sinceFirstLine.start();
    for (int n = 0; n < 2000; ++n)      // 200 kB, more than the pty holds
        m_link.WriteText(NumberedLine(n));
    ASSERT_TRUE(WaitFor([&] { return !m_delivered.log.isEmpty(); }, 6000));
    const qint64 droppedAfter = sinceFirstLine.elapsed();
    EXPECT_TRUE(m_delivered.log.value(0).startsWith("Controller does not take input: "));
    EXPECT_GE(droppedAfter, 2000);
    EXPECT_LT(droppedAfter, 4000);
}

TEST_F(SerialLinkTest, ALineLargerThanTheQueueIsDroppedWholeAndCounted)
{
    OpenCom1();
    const QList<QByteArray> &log = m_delivered.log;
    m_link.SetQueueMax(4096);
    EXPECT_FALSE(m_link.WriteText(QByteArray(4097, 'x')));
    EXPECT_EQ(log, QList<QByteArray>{"Controller does not take input: 1 lines dropped"});
    EXPECT_TRUE(m_link.WriteText(QByteArray(4096, 'y')));
    EXPECT_EQ(m_com1.ReadExactly(4096), QByteArray(4096, 'y'));
}

// --- A device that vanishes while open -----------------------------------------------------

TEST_F(SerialLinkTest, DeviceThatVanishesWhileOpen)
{
    struct Case
    {
        const char *name;
        std::function<void(PtyPair &)> vanish;
        bool needsRoot;
    };
    const Case cases[] = {
        {"far side of the pty closed", [](PtyPair &pty) { pty.CloseMaster(); }, false},
        // What a pulled USB adapter does: reads give end-of-file and the descriptor stays
        // readable. Needs root to reach a terminal held in exclusive mode.
        {"terminal hung up",
         [](PtyPair &pty) {
             HoldWithFd(pty.SlavePath(), [](int fd) { ::ioctl(fd, TIOCVHANGUP); });
         },
         true},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cerr << "[   NOTE   ] needs root: case \"" << c.name << "\" not run\n";
            continue;
        }
        PtyPair pty;
        Deliveries delivered;
        SerialLink link;
        Collect(link, delivered);
        link.SetDevices({pty.SlavePath()});
        ASSERT_TRUE(link.OpenPort());
        ASSERT_TRUE(pty.WriteAll("before"));
        ASSERT_TRUE(WaitFor([&] { return delivered.All() == "before"; }));

        const QList<QByteArray> &log = delivered.log;

        // A line for the controller fails at once, and the port counts as open all the
        // same: first before any event has told the link (the write finds the hang-up),
        // then once the link has noticed and released the device.
        const auto expectQuickFailedWrite = [&link](const char *when) {
            EXPECT_FALSE(link.WriteText("anyone there?")) << when;
            EXPECT_TRUE(link.IsPortOpen()) << when;
            EXPECT_TRUE(link.IsPortLost()) << when;
        };
        c.vanish(pty);
        expectQuickFailedWrite("found at the write");
        EXPECT_EQ(log, QList<QByteArray>{"Port lost on Com1: the device hung up"});
        const double cpuBefore = ProcessCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        RunEventLoopFor(8 * SerialLink::kPollingDelayMs);
        const double cpuShare = (ProcessCpuSeconds() - cpuBefore) * 1000.0 / double(wall.elapsed());

        EXPECT_LT(cpuShare, 0.5) << "the event loop spins on the vanished device";
        EXPECT_EQ(delivered.All(), "before");
        expectQuickFailedWrite("known before the write");

        link.ClosePort();
        EXPECT_FALSE(link.IsPortOpen());
        EXPECT_FALSE(link.IsPortLost());
        PtyPair fresh;
        link.SetDevices({fresh.SlavePath()});
        ASSERT_TRUE(link.OpenPort());
        ASSERT_TRUE(fresh.WriteAll("after"));
        EXPECT_TRUE(WaitFor([&] { return delivered.All() == "beforeafter"; }));
        EXPECT_TRUE(link.WriteText("reply"));
        EXPECT_EQ(fresh.ReadExactly(5), "reply");
    }
}

// The controller hangs up and comes back at the same path: the link says so both times,
// and what is sent from then on reaches the new device; a close ends the search.
TEST_F(SerialLinkTest, ADeviceThatComesBackIsOpenedAgain)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("controller"));
    auto pty = std::make_unique<PtyPair>();
    ASSERT_TRUE(PointLinkAt(path, *pty));
    Deliveries reported;
    SerialLink link;
    Collect(link, reported);
    const QList<QByteArray> &log = reported.log;
    int &stateChanges = reported.portChanges;
    link.SetDevices({path});
    ASSERT_TRUE(link.OpenPort());
    stateChanges = 0;

    pty.reset();                    // the controller goes away
    ASSERT_TRUE(WaitFor([&] { return link.IsPortLost(); }));
    EXPECT_EQ(log, QList<QByteArray>{"Port lost on Com1: the device hung up"});
    EXPECT_EQ(stateChanges, 1);
    EXPECT_TRUE(link.IsPortOpen()) << "still the port selected";
    EXPECT_FALSE(link.WriteText("lost\n\r"));

    pty = std::make_unique<PtyPair>();
    ASSERT_TRUE(PointLinkAt(path, *pty));
    ASSERT_TRUE(WaitFor([&] { return !link.IsPortLost(); }, 3 * SerialLink::kReopenIntervalMs));
    EXPECT_EQ(log.value(1), "Port Open on Com1");
    EXPECT_EQ(stateChanges, 2);
    EXPECT_TRUE(link.WriteText("back\n\r"));
    EXPECT_EQ(pty->ReadExactly(6), "back\n\r");

    // Lost again, then closed: no more tries, even when the device is there again.
    auto other = std::make_unique<PtyPair>();
    pty.reset();
    ASSERT_TRUE(WaitFor([&] { return link.IsPortLost(); }));
    link.ClosePort();
    ASSERT_TRUE(PointLinkAt(path, *other));
    QTest::qWait(2 * SerialLink::kReopenIntervalMs);
    EXPECT_FALSE(link.IsPortOpen());
    EXPECT_EQ(log.size(), 3) << log.join('|').constData();
}

} // namespace
