#include "settings/atomic_file.h"

#include "platform/unique_fd.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SysStatus WriteAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return SysStatus::Failed("write", errno);
        if (n == 0)
            return SysStatus::Failed("write", ENOSPC);
        done += n;
    }
    return SysStatus();
}

void SyncFolder(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// `path` with its folder resolved as the kernel resolves it (links, "..") and its name
// kept; `path` itself when the folder cannot be resolved.
QByteArray WithRealFolder(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    char real[PATH_MAX];
    if (!::realpath(folder.constData(), real))
        return path;
    const QByteArray name = path.mid(slash + 1);
    return (QByteArray(real) == "/" ? QByteArray() : QByteArray(real)) + "/" + name;
}

// The file a chain of symbolic links ends at, however far (a loop gives up after as many
// hops as the system allows); `path` itself when it is no link. Each relative target is
// taken from the real folder of its link, so ".." in it means what it means to the kernel.
QString FollowLinks(const QString &path)
{
    QByteArray current = QFile::encodeName(path);
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(current.constData(), target, sizeof target - 1);
        if (n < 0)
            break;                  // not a link (or gone): this is the file
        const QByteArray linked(target, n);
        const QByteArray real = WithRealFolder(current);
        current = linked.startsWith('/') ? linked : real.left(real.lastIndexOf('/') + 1) + linked;
    }
    return QFile::decodeName(WithRealFolder(current));
}

} // namespace

FileContent ReadFileIfThere(const QString &path)
{
    // A FIFO without a writer does not hold the open up, and a terminal named by mistake
    // does not become this process's controlling one; what was opened is looked at before
    // anything is read.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.IsValid())
        return {std::nullopt, errno == ENOENT ? SysStatus() : SysStatus::Failed("open", errno)};
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return {std::nullopt, SysStatus::Failed("fstat", errno)};
    if (S_ISDIR(st.st_mode))
        return {std::nullopt, SysStatus::Failed("read", EISDIR)};
    if (!S_ISREG(st.st_mode))
        return {std::nullopt, SysStatus::Failed("open", EINVAL), true};
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {std::nullopt, SysStatus::Failed("read", errno)};
        if (n == 0)
            return {std::move(bytes), SysStatus()};
        bytes.append(buffer, n);
    }
}

SysStatus ReplaceFileAtomically(const QString &path, const QByteArray &bytes)
{
    // A link stays a link: the file it leads to is replaced, in that file's folder.
    const QString real = FollowLinks(path);
    const QByteArray target = QFile::encodeName(real);
    const QByteArray folder = QFile::encodeName(QFileInfo(real).absolutePath());
    mode_t mode = S_IRUSR | S_IWUSR;
    // `st` ends up naming whose the file is to be: the existing file's owner and group, or
    // for a new file its folder's.
    struct stat st {};
    bool ownerKnown = false;
    if (::stat(target.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return SysStatus::Failed("open", EISDIR);
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return SysStatus::Failed("open", EACCES);
        if (::access(target.constData(), W_OK) != 0)
            return SysStatus::Failed("open", errno);
        mode = st.st_mode & 07777 & ~mode_t(S_IROTH);
        ownerKnown = true;
    } else if (errno != ENOENT) {
        return SysStatus::Failed("stat", errno);
    } else {
        ownerKnown = ::stat(folder.constData(), &st) == 0;
    }

    QByteArray temp = target + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.IsValid())
        return SysStatus::Failed("mkostemp", errno);
    SysStatus status = WriteAll(fd.Get(), bytes);
    // Only root may give a file away, so the call is made only when the new file is not
    // already whose it should be; the service, saving its own file in its own folder, never
    // makes the call its sandbox refuses.
    struct stat made {};
    const bool givenAway = ownerKnown && ::fstat(fd.Get(), &made) == 0
        && (made.st_uid != st.st_uid || made.st_gid != st.st_gid);
    // A failure is no failure of the save: not root, the file becomes this user's, as any
    // save by another user makes it.
    [[maybe_unused]] const bool ownerKept = status.ok() && givenAway && ::fchown(fd.Get(), st.st_uid, st.st_gid) == 0;
    if (status.ok() && ::fchmod(fd.Get(), mode) != 0)
        status = SysStatus::Failed("fchmod", errno);
    if (status.ok() && ::fsync(fd.Get()) != 0)
        status = SysStatus::Failed("fsync", errno);
    if (::close(fd.Release()) != 0 && status.ok())
        status = SysStatus::Failed("close", errno);
    if (status.ok() && ::rename(temp.constData(), target.constData()) != 0)
        status = SysStatus::Failed("rename", errno);
    if (!status.ok()) {
        ::unlink(temp.constData());
        return status;
    }
    SyncFolder(folder);
    return status;
}

namespace {

// Why others may write what `st` describes, `what` naming it; empty when they may not.
std::string WritableByOthers(const struct stat &st, const std::string &what)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & S_IWOTH) != 0 && !sticky)
        return what + " may be written by every user (mode " + mode + ")";
    if ((st.st_mode & S_IWGRP) != 0 && !sticky) {
        const passwd *owner = ::getpwuid(st.st_uid);
        if (!owner || owner->pw_gid != st.st_gid)
            return what + " may be written by its group (mode " + mode + ")";
    }
    return {};
}

} // namespace

std::string OthersMayChange(const QString &path)
{
    const QString target = FollowLinks(path);
    struct stat st {};
    if (::stat(QFile::encodeName(target).constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return {};              // no settings file at all, which the reading says
        if (std::string why = WritableByOthers(st, "the file"); !why.empty())
            return why;
    }
    const QString folder = QFileInfo(target).absolutePath();
    if (::stat(QFile::encodeName(folder).constData(), &st) == 0)
        return WritableByOthers(st, "its folder " + folder.toStdString());
    return {};
}

QString SettingsFileTarget(const QString &path)
{
    return FollowLinks(path);
}

bool OthersMayRead(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}
