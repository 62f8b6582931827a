#include "settings/settings_location.h"

#include "settings/server_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

namespace {

std::wstring Native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Whether this user may make a file in `folder`: one is made there, and goes with its
// handle. The folder's DACL, the read-only media and the policies all have their say,
// which no reading of the DACL alone would give.
bool MayCreateIn(const QString &folder)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        const QString name = QStringLiteral("%1/.ha-server-%2.tmp")
                                 .arg(folder)
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        const HANDLE probe = ::CreateFileW(Native(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                           nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            ::CloseHandle(probe);
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    return false;
}

// Whether this user may write the file at `path` that is there: opened for writing, which
// changes nothing in it.
bool MayWrite(const QString &path)
{
    const HANDLE file = ::CreateFileW(Native(path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(file);
    return true;
}

QString LocalAppData()
{
    // Relative values are to be ignored: they would depend on the folder the program
    // happens to start in.
    const QString variable = qEnvironmentVariable("LOCALAPPDATA");
    if (!variable.isEmpty() && QDir::isAbsolutePath(variable))
        return QDir::fromNativeSeparators(variable);
    PWSTR known = nullptr;
    QString folder;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known) == S_OK)
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(known));
    ::CoTaskMemFree(known);
    return folder.isEmpty() ? QDir::homePath() + QStringLiteral("/AppData/Local") : folder;
}

} // namespace

SettingsLocation DefaultSettingsLocation(const QString &programFile)
{
    const QString beside = IniPathBeside(programFile);
    // A Config.INI the user may write stays the one, even where the folder is not the
    // user's: someone put it there for this user.
    if (MayCreateIn(QFileInfo(beside).absolutePath()) || MayWrite(beside))
        return {beside, true};
    const QString folder = QDir::cleanPath(LocalAppData() + QStringLiteral("/ha-server"));
    QDir().mkpath(folder);
    return {folder + QStringLiteral("/Config.INI"), false};
}

QString RunningProgramFile(const char *argv0)
{
    std::wstring file(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, file.data(), DWORD(file.size()));
        if (n == 0)
            return QString::fromLocal8Bit(argv0);
        if (n < file.size())
            return QDir::fromNativeSeparators(QString::fromWCharArray(file.data(), int(n)));
        file.resize(file.size() * 2);   // cut short: a longer path than MAX_PATH
    }
}
