#pragma once

#include "platform/sys_status.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The whole content of the file at `path`, or nothing when there is no such file. A file
// that is there but cannot be read is a failure ("open" or "read" and the system's error):
// taking it for a missing one would start a server on defaults, or save over its content.
// So is anything but a regular file or a folder (a FIFO, a device): `notRegular` is set and
// nothing is read, since a FIFO can block for good and a device such as /dev/zero never
// ends.
struct FileContent {
    std::optional<QByteArray> bytes;
    SysStatus status;
    bool notRegular = false;
};
FileContent ReadFileIfThere(const QString &path);

// Replaces the file at `path` with `bytes` so that a crash at any moment leaves either the
// old or the new content: a temporary file in the same folder is written, flushed to disk
// and renamed over the target. What is written holds a password, so others never may read
// it: an existing file keeps its permission bits but others' read (the group keeps what it
// had); a new one is readable and writable by its owner only. A file without any write
// permission bit counts as read-only, even for root (EACCES). An existing file keeps its
// owner and group, and a new one takes its folder's, where the process may give them (a
// password set by root on the service's file, or in the service's folder, stays the
// service's). A symbolic link is kept and the file it leads to replaced. On failure the
// old file is untouched and the status names the failing step and the system's error.
//
// On Windows the file is flushed (FlushFileBuffers) and put in place with ReplaceFileW, so
// an existing file keeps its DACL and attributes as they are (a DACL that lets others read
// it is left to the warning at start, see OthersMayRead); a new one gets a protected
// DACL of its own, readable and writable by its owner, SYSTEM and the Administrators alone.
// A file with the read-only attribute is refused (ERROR_ACCESS_DENIED), even for an
// administrator. The errors are Win32 error codes.
SysStatus ReplaceFileAtomically(const QString &path, const QByteArray &bytes);

// True when the file at `path` (a link followed) is there and others may read it. On
// Windows: its DACL is null, or one of its entries allows Everyone, Users or Authenticated
// Users to read it; deny entries are not weighed against that, so the answer errs towards
// a warning.
bool OthersMayRead(const QString &path);

// Why users other than the file's owner and root could change the settings file at `path`
// (a link followed) or swap it for another, as sshd's StrictModes asks of its files: others,
// or a group other than the owner's own, may write the file or its folder (a folder with
// the sticky bit, such as /tmp, excepted). Empty when nobody else can, when the file is not
// there yet and its folder is safe, or when it is no regular file (the reading says so).
// On Windows the DACLs are not judged: always empty.
std::string OthersMayChange(const QString &path);
// The file that `path` names once every link is followed: the one the save replaces.
QString SettingsFileTarget(const QString &path);
