#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Most bytes a client may send at the password prompt without completing a line; past
// this the answer counts as wrong, so nobody can fill memory without the password.
constexpr qsizetype kMaxPendingBeforeLogin = 8 * 1024;

// True when the client's answer, trimmed of bytes 0..32 at both ends, equals `password`
// byte for byte. Takes the same time for every answer of a given length, whatever its
// content, so timing tells nothing about the password.
bool PasswordMatches(QByteArrayView answer, QByteArrayView password);
