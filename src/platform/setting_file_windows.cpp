#include "platform/setting_file.h"

#include <QFile>
#include <QFileInfo>

SettingFile ReadSettingFile(const QString &path, qint64 maxBytes)
{
    // Named pipes and devices (\\.\pipe\..., CON, NUL) are no regular files: refused before
    // an open could wait on them.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile() && !info.isDir())
        return {std::nullopt, "not a regular file"};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, file.errorString().toStdString()};
    if (file.size() > maxBytes)
        return {std::nullopt, "larger than " + std::to_string(maxBytes) + " bytes"};
    QByteArray bytes = file.read(maxBytes);
    if (file.error() != QFileDevice::NoError)
        return {std::nullopt, file.errorString().toStdString()};
    return {std::move(bytes), {}};
}
