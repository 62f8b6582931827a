#include "platform/setting_file.h"

#include "platform/sys_status.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

SettingFile ReadSettingFile(const QString &path, qint64 maxBytes)
{
    // A FIFO without a writer does not hold the open up, nor does a terminal become this
    // process's own; what was opened is looked at before anything is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {std::nullopt, SysStatus::Describe(errno)};
    SettingFile result;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.error = SysStatus::Describe(errno);
    } else if (S_ISDIR(st.st_mode)) {
        result.error = SysStatus::Describe(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        result.error = "not a regular file";
    } else if (st.st_size > maxBytes) {
        result.error = "larger than " + std::to_string(maxBytes) + " bytes";
    } else {
        QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
        qsizetype got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result.error = SysStatus::Describe(errno);
                break;
            }
            got += n;
            if (n == 0 || got == bytes.size()) {
                bytes.truncate(got);    // a file that shrank meanwhile
                result.bytes = std::move(bytes);
                break;
            }
        }
    }
    ::close(fd);
    return result;
}
