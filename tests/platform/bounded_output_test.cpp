// The log's output on what standard output can be: a regular file takes every line of a
// burst, a pipe loses lines only while its reader lags, and then hears how many.
#include "platform/bounded_output.h"

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qsizetype kCapacity = 4096;

// `count` lines of 100 bytes each from `first` on, as BoundedOutput writes them.
QByteArray Lines(int first, int count)
{
    QByteArray lines;
    for (int i = first; i < first + count; ++i)
        lines += QByteArray::number(i).rightJustified(8, '0') + QByteArray(91, '.') + '\n';
    return lines;
}

// Appends each line of `lines` without a flush in between, as one event's log lines come.
void AppendAll(BoundedOutput &out, const QByteArray &lines)
{
    for (const QByteArray &line : lines.split('\n')) {
        if (!line.isEmpty())
            out.AppendLine(line);
    }
}

TEST(BoundedOutput, ARegularFileTakesEveryLineOfABurstLargerThanTheBuffer)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const QByteArray burst = Lines(0, 1000);    // 100 KB, 25 buffers
    {
        BoundedOutput out(file.handle(), kCapacity);
        AppendAll(out, burst);
        out.Flush();
        EXPECT_EQ(out.DroppedLines(), 0);
        EXPECT_EQ(out.Pending(), 0);
    }
    QFile written(file.fileName());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll() == burst) << "every line, in order, and nothing else";
}

TEST(BoundedOutput, APipeLosesLinesOnlyWhileItsReaderLags)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 65536), 65536) << "the usual room of a pipe";
    const auto readAll = [&] {
        QByteArray read;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
            read.append(buffer, n);
        return read;
    };
    {
        BoundedOutput out(ends[1], kCapacity);
        // A burst past the buffer that the pipe has room for: nothing lost.
        const QByteArray burst = Lines(0, 100);
        AppendAll(out, burst);
        out.Flush();
        EXPECT_EQ(out.DroppedLines(), 0);
        EXPECT_TRUE(readAll() == burst);

        // Far more than the pipe and the buffer hold while nobody reads.
        AppendAll(out, Lines(100, 2000));
        const qint64 dropped = out.DroppedLines();
        EXPECT_GT(dropped, 0);
        QByteArray read;
        for (int i = 0; i < 100 && (out.Pending() > 0 || out.DroppedLines() > 0); ++i) {
            read += readAll();
            out.Flush();
        }
        read += readAll();
        EXPECT_TRUE(read.startsWith(Lines(100, 100))) << "the first lines, whole";
        EXPECT_TRUE(read.endsWith('\n' + QByteArray::number(dropped)
                                  + " log lines were dropped: the output was not being read\n"))
            << read.right(200).constData();
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

} // namespace
