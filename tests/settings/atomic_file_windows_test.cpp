// The atomic save and the reading of Config.INI on Windows, on real files in a temporary
// folder: what the save leaves, what it refuses, and whom a file it makes lets in.
#include "settings/atomic_file.h"
#include "qt_printers.h"
#include "windows_test_files.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr DWORD kIsFolder = 336;    // ERROR_DIRECTORY_NOT_SUPPORTED

std::wstring Native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

class AtomicFileWindows : public testing::Test
{
protected:
    QStringList FolderEntries() const
    {
        return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    QTemporaryDir m_dir;
    const QString m_path = m_dir.filePath(QStringLiteral("Config.INI"));
};

TEST_F(AtomicFileWindows, TheContentIsReplacedAndNothingIsLeftBeside)
{
    const SysStatus created = ReplaceFileAtomically(m_path, "[SERVER]\r\nPORT=8888\r\n");
    ASSERT_TRUE(created.ok()) << created.ToString();
    EXPECT_EQ(FileBytes(m_path), "[SERVER]\r\nPORT=8888\r\n");

    const SysStatus replaced = ReplaceFileAtomically(m_path, "[SERVER]\r\nPORT=23\r\n");
    ASSERT_TRUE(replaced.ok()) << replaced.ToString();
    EXPECT_EQ(FileBytes(m_path), "[SERVER]\r\nPORT=23\r\n");
    EXPECT_EQ(FolderEntries(), QStringList{QStringLiteral("Config.INI")}) << "no temporary file stays";
}

TEST_F(AtomicFileWindows, AReadOnlyFileIsRefusedAndKeepsItsContent)
{
    ASSERT_TRUE(PutFile(m_path, "[SERVER]\r\nPORT=8888\r\n"));
    ASSERT_TRUE(::SetFileAttributesW(Native(m_path).c_str(), FILE_ATTRIBUTE_READONLY));

    const SysStatus status = ReplaceFileAtomically(m_path, "[SERVER]\r\nPORT=23\r\n");
    ::SetFileAttributesW(Native(m_path).c_str(), FILE_ATTRIBUTE_NORMAL);   // for the folder's removal
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.Error(), int(ERROR_ACCESS_DENIED)) << status.ToString();
    EXPECT_STREQ(status.Step(), "open");
    EXPECT_EQ(FileBytes(m_path), "[SERVER]\r\nPORT=8888\r\n");
    EXPECT_EQ(FolderEntries(), QStringList{QStringLiteral("Config.INI")});
}

TEST_F(AtomicFileWindows, ANewFileLetsInItsOwnerTheSystemAndTheAdministratorsAlone)
{
    // A folder that passes reading on to everyone in it: nothing of that may reach the file.
    ASSERT_TRUE(SetDacl(m_dir.path(), L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FR;;;WD)"));
    ASSERT_TRUE(ReplaceFileAtomically(m_path, "PWD=x\r\n").ok());
    const std::string dacl = DaclOf(m_path);
    for (const char *others : {";WD)", ";BU)", ";AU)"})
        EXPECT_EQ(dacl.find(others), std::string::npos) << others << " in " << dacl;
    EXPECT_FALSE(OthersMayRead(m_path)) << dacl;

    // What the start's warning looks for: a DACL that lets everyone read.
    ASSERT_TRUE(SetDacl(m_path, L"D:P(A;;FA;;;OW)(A;;FR;;;WD)"));
    EXPECT_TRUE(OthersMayRead(m_path)) << DaclOf(m_path);
    EXPECT_FALSE(OthersMayRead(m_dir.filePath(QStringLiteral("missing.ini"))));
}

TEST_F(AtomicFileWindows, ReadingTellsAMissingFileAFolderAndADeviceApart)
{
    const FileContent missing = ReadFileIfThere(m_path);
    EXPECT_TRUE(missing.status.ok()) << missing.status.ToString();
    EXPECT_FALSE(missing.bytes);
    EXPECT_TRUE(ReadFileIfThere(m_dir.filePath(QStringLiteral("no folder/Config.INI"))).status.ok());

    const FileContent folder = ReadFileIfThere(m_dir.path());
    EXPECT_FALSE(folder.bytes);
    EXPECT_EQ(folder.status.Error(), int(kIsFolder)) << folder.status.ToString();
    EXPECT_STREQ(folder.status.Step(), "read");
    EXPECT_FALSE(folder.notRegular);

    const FileContent device = ReadFileIfThere(QStringLiteral("NUL"));
    EXPECT_FALSE(device.status.ok());
    EXPECT_TRUE(device.notRegular);

    ASSERT_TRUE(PutFile(m_path, "[SERVER]\r\n"));
    EXPECT_EQ(ReadFileIfThere(m_path).bytes.value_or("<none>"), "[SERVER]\r\n");
}

} // namespace
