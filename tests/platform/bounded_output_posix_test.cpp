// The log's output on a pipe of Linux: it loses lines only while its reader lags, and then
// hears how many.
#include "platform/bounded_output.h"

#include "output_lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qsizetype kCapacity = 4096;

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
