#include "settings/settings_location.h"

#include "settings/server_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool MayWrite(const QString &path, int mode)
{
    return ::access(QFile::encodeName(path).constData(), mode) == 0;
}

QString HomeFolder()
{
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty())
        return QFile::decodeName(home);
    const passwd *user = ::getpwuid(::getuid());
    return user && user->pw_dir ? QFile::decodeName(user->pw_dir) : QDir::rootPath();
}

QString UserConfigFolder()
{
    // Relative values are to be ignored: they would depend on the folder the program
    // happens to start in.
    const QString xdg = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    const QString base = !xdg.isEmpty() && QDir::isAbsolutePath(xdg)
        ? xdg : HomeFolder() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/ha-server"));
}

// mkdir -p with 0700 for what it makes; folders already there are left as they are.
void MakeFolders(const QString &folder)
{
    QString made;
    for (const QString &part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        made += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(made).constData(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

} // namespace

SettingsLocation DefaultSettingsLocation(const QString &programFile)
{
    const QString beside = IniPathBeside(programFile);
    // A Config.INI the user may write stays the one, even where the folder is not the
    // user's: someone put it there for this user.
    if (MayWrite(QFileInfo(beside).absolutePath(), W_OK | X_OK) || MayWrite(beside, W_OK))
        return {beside, true};
    const QString folder = UserConfigFolder();
    MakeFolders(folder);
    return {folder + QStringLiteral("/Config.INI"), false};
}

QString RunningProgramFile(const char *argv0)
{
    const QString linked = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return linked.isEmpty() ? QString::fromLocal8Bit(argv0) : linked;
}
