// The log's output on Windows, where a writer thread of its own does the blocking writes: a
// pipe nobody reads never holds the caller up, loses lines only while its reader lags and
// then hears how many, a reader that went away ends the output, and a writer stuck on a
// full pipe does not hold up the end.
#include "platform/bounded_output.h"

#include "output_lines.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <utility>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

constexpr qsizetype kCapacity = 4096;

// An anonymous pipe of about 64 KB whose writing end is a C library descriptor, as
// standard output is.
class Pipe
{
public:
    Pipe()
    {
        HANDLE write = nullptr;
        if (!::CreatePipe(&m_read, &write, nullptr, 65536))
            return;
        m_fd = ::_open_osfhandle(intptr_t(write), _O_WRONLY | _O_BINARY);
    }
    ~Pipe()
    {
        CloseReader();
        if (m_fd >= 0)
            ::_close(m_fd);
    }
    int Fd() const { return m_fd; }
    void CloseReader()
    {
        if (m_read)
            ::CloseHandle(std::exchange(m_read, nullptr));
    }
    // What has arrived, without waiting for more.
    QByteArray ReadAvailable()
    {
        QByteArray read;
        DWORD available = 0;
        while (::PeekNamedPipe(m_read, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            QByteArray chunk(qsizetype(available), '\0');
            DWORD n = 0;
            if (!::ReadFile(m_read, chunk.data(), available, &n, nullptr))
                break;
            read += chunk.left(qsizetype(n));
        }
        return read;
    }

private:
    HANDLE m_read = nullptr;
    int m_fd = -1;
};

TEST(BoundedOutputWindows, APipeLosesLinesOnlyWhileItsReaderLagsAndThenHearsHowMany)
{
    Pipe pipe;
    ASSERT_GE(pipe.Fd(), 0);
    BoundedOutput out(pipe.Fd(), kCapacity);
    // Far more than the pipe and the buffer hold while nobody reads: the caller goes on.
    const int total = 10000;
    const QByteArray first = Lines(0, 20);
    AppendAll(out, first);
    out.Flush();
    AppendAll(out, Lines(20, total - 20));
    out.Flush();

    // Then the reader catches up, and hears how many it missed once the buffer is empty.
    const QByteArray tail = " log lines were dropped: the output was not being read\n";
    QByteArray read;
    QElapsedTimer clock;
    clock.start();
    while (!(read.endsWith(tail) && out.Pending() == 0) && clock.elapsed() < 10000) {
        read += pipe.ReadAvailable();
        out.Flush();
        ::Sleep(1);                 // the writer thread's turn; the loop ends on what was read
    }
    ASSERT_TRUE(read.endsWith(tail)) << read.right(200).constData();
    EXPECT_TRUE(read.startsWith(first)) << "the first lines, whole";
    // Every line either came whole or was counted by a notice after it; the reader may
    // have caught up more than once.
    qsizetype whole = 0;
    qint64 dropped = 0;
    for (const QByteArray &line : read.chopped(1).split('\n')) {
        if (line.endsWith(" dropped: the output was not being read"))     // one, or several
            dropped += line.split(' ').first().toLongLong();
        else if (line.size() == 99 && line.endsWith('.'))
            ++whole;
        else
            ADD_FAILURE() << "a line cut: " << line.constData();
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(whole + dropped, total);
    EXPECT_EQ(out.DroppedLines(), 0);
}

TEST(BoundedOutputWindows, AReaderThatWentAwayEndsTheOutput)
{
    Pipe pipe;
    ASSERT_GE(pipe.Fd(), 0);
    BoundedOutput out(pipe.Fd(), kCapacity);
    pipe.CloseReader();
    AppendAll(out, Lines(0, 10));
    out.Drain(5000);
    EXPECT_EQ(out.Pending(), 0);
    AppendAll(out, Lines(10, 10));
    EXPECT_EQ(out.Pending(), 0) << "later lines go nowhere";
    EXPECT_EQ(out.DroppedLines(), 0);
}

TEST(BoundedOutputWindows, AWriterStuckOnAFullPipeDoesNotHoldUpTheEnd)
{
    Pipe pipe;
    ASSERT_GE(pipe.Fd(), 0);
    QElapsedTimer clock;
    {
        BoundedOutput out(pipe.Fd(), 8 * 1024 * 1024);
        AppendAll(out, Lines(0, 50000));    // 5 MB: far more than the pipe holds
        out.Flush();
        out.Drain(100);
        EXPECT_GT(out.Pending(), 0) << "the writer waits for a reader";
        clock.start();
    }
    EXPECT_LT(clock.elapsed(), 2000);
}

TEST(BoundedOutputWindows, SameStreamTellsFilesByIdentityAndPipesByHandle)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const int again = ::_open(QFile::encodeName(file.fileName()).constData(), _O_WRONLY | _O_BINARY);
    ASSERT_GE(again, 0);
    Pipe one, other;
    EXPECT_TRUE(BoundedOutput::SameStream(file.handle(), again)) << "one file opened twice";
    EXPECT_TRUE(BoundedOutput::SameStream(one.Fd(), one.Fd()));
    EXPECT_FALSE(BoundedOutput::SameStream(one.Fd(), other.Fd()));
    EXPECT_FALSE(BoundedOutput::SameStream(file.handle(), one.Fd()));
    ::_close(again);
}

} // namespace
