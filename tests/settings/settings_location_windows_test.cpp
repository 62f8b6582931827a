// Where a program keeps its settings on Windows without --config: beside itself when the
// user can save there, else in %LOCALAPPDATA%\ha-server, made when missing.
#include "settings/settings_location.h"
#include "qt_printers.h"
#include "windows_test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>


#include <functional>
#include <iostream>

namespace {

// Read and run for everyone, and nothing more: nobody may make a file in the folder. Its
// owner may still change the DACL, as the cleaning up does.
constexpr wchar_t kReadOnlyFolder[] = L"D:P(A;OICI;FRFX;;;WD)";
constexpr wchar_t kOpenFolder[] = L"D:P(A;OICI;FA;;;WD)";

// Whether a file can be made in `folder` after all: an administrator's backup rights, or a
// Wine run as root, pass any DACL.
bool FolderTakesAFile(const QString &folder)
{
    QFile probe(folder + QStringLiteral("/probe"));
    const bool made = probe.open(QIODevice::WriteOnly);
    probe.remove();
    return made;
}

class SettingsLocationWindows : public testing::Test
{
protected:
    void SetUp() override
    {
        m_savedLocalAppData = qgetenv("LOCALAPPDATA");
        qputenv("LOCALAPPDATA", QDir::toNativeSeparators(m_localAppData.path()).toLocal8Bit());
    }

    void TearDown() override
    {
        SetDacl(m_program.path(), kOpenFolder);
        qputenv("LOCALAPPDATA", m_savedLocalAppData);
    }

    QTemporaryDir m_program;
    QTemporaryDir m_localAppData;
    QByteArray m_savedLocalAppData;
};

TEST_F(SettingsLocationWindows, BesideTheProgramWhenTheUserCanSaveThereElseInLocalAppData)
{
    const QString beside = m_program.filePath(QStringLiteral("Config.INI"));
    const QString own = m_localAppData.filePath(QStringLiteral("ha-server/Config.INI"));
    const auto readOnlyFolder = [&] { return SetDacl(m_program.path(), kReadOnlyFolder); };
    const struct {
        const char *name;
        const char *programFile;        // in the program's folder
        std::function<bool()> arrange;
        bool needsAReadOnlyFolder;
        QString expected;
    } cases[] = {
        {"the program's folder takes a file", "ha-serverd.exe", [] { return true; }, false, beside},
        {"the program's folder takes none", "ha-serverd.exe", readOnlyFolder, true, own},
        {"a Config.INI there that the user may write", "ha-serverd.exe",
         [&] {
             QFile file(beside);
             return file.open(QIODevice::WriteOnly) && file.write("[SERVER]\r\n") > 0 && readOnlyFolder()
                 && SetDacl(beside, L"D:P(A;;FA;;;WD)");
         },
         true, beside},
        {"a program's folder that is not there", "gone/ha-serverd.exe", [] { return true; }, false, own},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetDacl(m_program.path(), kOpenFolder));
        QFile::remove(beside);
        QDir(m_localAppData.filePath(QStringLiteral("ha-server"))).removeRecursively();
        ASSERT_TRUE(c.arrange());
        if (c.needsAReadOnlyFolder && FolderTakesAFile(m_program.path())) {
            std::cout << "[ SKIPPED ] " << c.name << ": this user may write any folder\n";
            continue;
        }

        const SettingsLocation location = DefaultSettingsLocation(m_program.filePath(QLatin1String(c.programFile)));
        EXPECT_EQ(QDir::cleanPath(location.iniPath), QDir::cleanPath(c.expected));
        EXPECT_EQ(location.besideProgram, c.expected == beside);
        if (!location.besideProgram) {
            EXPECT_TRUE(QFileInfo(QFileInfo(own).absolutePath()).isDir()) << "the user's folder is made";
        }
    }
}

TEST(RunningProgramFile, IsTheProgramsOwnPathWhateverArgv0Says)
{
    const QString file = RunningProgramFile("ha-serverd");
    EXPECT_TRUE(QFileInfo(file).isAbsolute()) << file.toStdString();
    EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
    EXPECT_TRUE(file.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) << file.toStdString();
}

} // namespace
