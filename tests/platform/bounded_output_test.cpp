// The log's output on a regular file, on every system: it takes every line of a burst.
#include "platform/bounded_output.h"

#include "output_lines.h"

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

namespace {

constexpr qsizetype kCapacity = 4096;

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

} // namespace
