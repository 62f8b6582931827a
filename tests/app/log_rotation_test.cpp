// The service's log file kept within its size while its writer goes on appending with the
// descriptor it has: here a writer with O_APPEND, as the Windows service's append-only handle.
#include "app/log_rotation.h"
#include "wait_for.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray FileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class LogRotation : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_writer.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered));
    }

    void Write(const QByteArray &bytes) { ASSERT_EQ(m_writer.write(bytes), bytes.size()); }

    QTemporaryDir m_dir;
    const QString m_path = m_dir.filePath(QStringLiteral("ha-server.log"));
    QFile m_writer{m_path};
};

TEST_F(LogRotation, AFullLogGoesToItsPredecessorAndTheWriterStartsAgainAtTheTop)
{
    const QByteArray first = QByteArray("entry of the first part\n").repeated(50);
    Write(first);
    EXPECT_FALSE(RotateLogFile(m_path, first.size() + 1)) << "below the limit";
    EXPECT_FALSE(QFile::exists(m_path + QStringLiteral(".1")));
    EXPECT_EQ(FileBytes(m_path), first);

    ASSERT_TRUE(RotateLogFile(m_path, first.size()));
    EXPECT_EQ(FileBytes(m_path + QStringLiteral(".1")), first);
    Write("after\n");
    EXPECT_EQ(FileBytes(m_path), "after\n") << "no hole where the cut part was";

    // The next rotation replaces the predecessor: two files at the most.
    const QByteArray second = QByteArray("entry of the second part\n").repeated(60);
    Write(second);
    ASSERT_TRUE(RotateLogFile(m_path, second.size()));
    EXPECT_EQ(FileBytes(m_path + QStringLiteral(".1")), "after\n" + second);
    EXPECT_EQ(FileBytes(m_path), QByteArray());
}

TEST_F(LogRotation, TheLoopRotatesWithoutBeingAsked)
{
    const LogFileRotation rotation(m_path, 1000);
    Write(QByteArray(1000, 'x'));
    EXPECT_TRUE(WaitFor([&] { return QFile::exists(m_path + QStringLiteral(".1")); }));
    EXPECT_EQ(FileBytes(m_path), QByteArray());
}

} // namespace
