// Where a program keeps its settings without --config: beside itself when the user can save
// there, else in the user's own configuration folder, made for the user alone. Run as a
// user who is not root, since root may write every folder.
#include "headless_server.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

struct Owned {
    uid_t owner = 0;
    mode_t mode = 0;
};

Owned OwnerAndMode(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {uid_t(-1), 0};
    return {st.st_uid, st.st_mode & 07777};
}

bool GiveToNobody(const QString &path, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), kNobody, kNobody) == 0 && ::chmod(name.constData(), mode) == 0;
}

TEST(SettingsLocation, BesideTheProgramWhenTheUserCanSaveThereElseInTheUsersConfigFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs the program as another user, which needs root";
    struct Setup {
        QString program;    // the program's folder, the user may read it only
        QString home;       // the user's home, the user's own
    };
    const struct {
        const char *name;
        QString xdgConfigHome;    // "~" stands for the home
        std::function<bool(const Setup &)> arrange;
        QString expected;         // "~" for the home, "@" for the program's folder
    } cases[] = {
        {"the program's folder is read-only: ~/.config", QString(), {},
         QStringLiteral("~/.config/ha-server/Config.INI")},
        {"XDG_CONFIG_HOME is taken", QStringLiteral("~/xdg"), {},
         QStringLiteral("~/xdg/ha-server/Config.INI")},
        {"a relative XDG_CONFIG_HOME is not", QStringLiteral("xdg"), {},
         QStringLiteral("~/.config/ha-server/Config.INI")},
        {"the user may write the program's folder",
         QString(),
         [](const Setup &s) {
             return QFile::remove(s.program + QStringLiteral("/Config.INI")) && GiveToNobody(s.program, 0755);
         },
         QStringLiteral("@/Config.INI")},
        {"a Config.INI there leads to a file the user may write",
         QString(),
         [](const Setup &s) {
             const QString shared = s.home + QStringLiteral("/shared");
             QFile file(shared + QStringLiteral("/Config.INI"));
             return QDir().mkdir(shared) && GiveToNobody(shared, 0700) && file.open(QIODevice::WriteOnly)
                 && file.write("[SERVER]\r\n") > 0 && GiveToNobody(file.fileName(), 0600)
                 && QFile::remove(s.program + QStringLiteral("/Config.INI"))
                 && QFile::link(shared + QStringLiteral("/Config.INI"), s.program + QStringLiteral("/Config.INI"));
         },
         QStringLiteral("@/Config.INI")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessServer server(QStringLiteral(HA_SERVERD_EXE));
        QTemporaryDir home;
        QTemporaryDir input;
        const Setup setup{server.Folder(), home.path()};
        ASSERT_TRUE(GiveToNobody(setup.home, 0700));
        ASSERT_TRUE(QFile::setPermissions(setup.program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                             | QFile::ReadGroup | QFile::ExeGroup
                                                             | QFile::ReadOther | QFile::ExeOther));
        if (c.arrange) {
            ASSERT_TRUE(c.arrange(setup));
        }
        QFile password(input.filePath(QStringLiteral("password")));
        ASSERT_TRUE(password.open(QIODevice::WriteOnly) && password.write("house key\n") > 0);
        password.close();

        const auto resolve = [&](QString path) {
            return path.replace(QLatin1Char('~'), setup.home).replace(QLatin1Char('@'), setup.program);
        };
        server.SetLimits({.runAsUser = int(kNobody)});
        server.SetEnvironment(QStringLiteral("HOME"), setup.home);
        server.SetEnvironment(QStringLiteral("XDG_CONFIG_HOME"), resolve(c.xdgConfigHome));
        server.SetStandardInput(password.fileName());
        ASSERT_TRUE(server.Start({QStringLiteral("--set-password")}));
        ASSERT_TRUE(server.Process().waitForFinished(10000));
        const QByteArray errors = server.Process().readAllStandardError();
        EXPECT_EQ(server.Process().exitCode(), 0) << errors.constData();

        const QString expected = resolve(c.expected);
        const bool beside = c.expected.startsWith(QLatin1Char('@'));
        EXPECT_EQ(errors, "Settings file: " + QFile::encodeName(beside ? QFileInfo(expected).absoluteFilePath() : expected)
                              + '\n')
            << "said once";
        QFile saved(expected);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_TRUE(saved.readAll().contains("\r\nPWD=" + HeadlessServer::Scrambled("house key") + "\r\n"));
        const Owned file = OwnerAndMode(QFileInfo(expected).canonicalFilePath());
        EXPECT_EQ(file.owner, kNobody);
        EXPECT_EQ(file.mode, 0600u) << std::oct << file.mode;
        if (!beside) {
            // Every folder made on the way is the user's alone.
            for (QString folder = QFileInfo(expected).absolutePath(); folder != setup.home;
                 folder = QFileInfo(folder).absolutePath()) {
                const Owned made = OwnerAndMode(folder);
                EXPECT_EQ(made.owner, kNobody) << folder.toStdString();
                EXPECT_EQ(made.mode, 0700u) << folder.toStdString() << " " << std::oct << made.mode;
            }
        }
    }
}

} // namespace
