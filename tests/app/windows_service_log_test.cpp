// The Windows service's log file: written through the descriptor the service opens, copied
// and cut by the rotation while that descriptor stays open, and nothing written lost.
#include "app/log_rotation.h"
#include "app/windows_service_log.h"
#include "qt_printers.h"
#include "../settings/windows_test_files.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <io.h>

namespace {

TEST(ServiceLogFile, TheRotationCutsTheOpenLogAndItsWriterGoesOnAtTheTop)
{
    QTemporaryDir dir;
    const QString path = ServiceLogPath(dir.filePath(QStringLiteral("Config.INI")));
    EXPECT_EQ(path, dir.filePath(QStringLiteral("ha-server.log")));
    unsigned long error = 0;
    const int fd = OpenAppendOnly(path, error);
    ASSERT_GE(fd, 0) << "Windows error " << error;
    const auto write = [fd](const QByteArray &bytes) { return ::_write(fd, bytes.constData(), unsigned(bytes.size())); };

    const QByteArray first = QByteArray("entry before the rotation\n").repeated(40);
    ASSERT_EQ(write(first), first.size());
    ASSERT_TRUE(RotateLogFile(path, first.size())) << "the open log can be copied and cut";
    EXPECT_EQ(FileBytes(path + QStringLiteral(".1")), first);
    ASSERT_EQ(write("after\n"), 6);
    EXPECT_EQ(FileBytes(path), "after\n") << "no hole where the cut part was";
    ::_close(fd);

    // A second opening (the service's next start) appends to what is there.
    const int again = OpenAppendOnly(path, error);
    ASSERT_GE(again, 0) << "Windows error " << error;
    ASSERT_EQ(::_write(again, "next\n", 5), 5);
    ::_close(again);
    EXPECT_EQ(FileBytes(path), "after\nnext\n");
}

} // namespace
