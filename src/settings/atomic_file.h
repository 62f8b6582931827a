#pragma once

#include "sys_status.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The whole content of the file at `path`, or nothing when it cannot be read.
std::optional<QByteArray> ReadWholeFile(const QString &path);

// Replaces the file at `path` with `bytes` so that a crash at any moment leaves either the
// old or the new content: a temporary file in the same folder is written, flushed to disk
// and renamed over the target. An existing file keeps its permission bits; a new one is
// readable and writable by its owner only. A file without any write permission bit counts
// as read-only, even for root (EACCES). A symbolic link is kept and the file it leads to
// replaced. On failure the old file is untouched and the
// status names the failing step and the system's error.
SysStatus ReplaceFileAtomically(const QString &path, const QByteArray &bytes);
