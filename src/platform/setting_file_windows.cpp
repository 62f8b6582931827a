#include "platform/setting_file.h"

#include <QFile>

SettingFile ReadSettingFile(const QString &path, qint64 maxBytes)
{
    // Opening a named pipe or a device (\\.\pipe\..., CON, NUL) does not wait; what was
    // opened is looked at before anything is read: such a file is sequential.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, file.errorString().toStdString()};
    if (file.isSequential())
        return {std::nullopt, "not a regular file"};
    if (file.size() > maxBytes)
        return {std::nullopt, "larger than " + std::to_string(maxBytes) + " bytes"};
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {std::nullopt, file.errorString().toStdString()};
    return {std::move(bytes), {}};
}
