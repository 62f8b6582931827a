#pragma once

#include <QByteArray>
#include <QString>

// Stores `password` as the server password of the settings file at `iniPath` with the
// save's rules, keeping everything else in the file; a missing file is made. Every key is
// checked before any is written, so a refusal leaves the file as it was. Throws
// ESettingsError when the file does not load, EIniFileException ("Unable to write to
// <path>") when the password is not storable, another key holds a value the file cannot
// hold, or the write fails.
void StorePassword(const QString &iniPath, const QByteArray &password);
