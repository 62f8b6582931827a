#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QWidget;

// The window program's first run when the settings file holds no password and the
// installation supplies none: a modal window asks for a new server password, twice, masked.
// OK takes it only by the rules of --set-password (not empty, the same twice, only 7-bit
// characters, at most 1023 of them) and otherwise says in the window what is wrong and
// waits for another try. The password, as 8-bit text; nothing after Cancel, Escape or the
// close box. Stores nothing: the caller does.
std::optional<QByteArray> ChooseServerPassword(const QString &iniPath, QWidget *parent = nullptr);
