#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

// Reads a file a setting names (a certificate, a key, a password file) whole. What is not a
// regular file (a FIFO, a device such as /dev/zero) is refused without a wait or a read, and
// so is one larger than `maxBytes`: a mistake in a setting must stop the start with a word,
// never hang it or fill memory.
struct SettingFile {
    std::optional<QByteArray> bytes;
    std::string error;              // without bytes: "Permission denied", "not a regular file", ...
};
SettingFile ReadSettingFile(const QString &path, qint64 maxBytes);
