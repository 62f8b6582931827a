#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Most bytes a client may send at the password prompt without completing a line; past
// this the answer counts as wrong, so nobody can fill memory without the password.
constexpr qsizetype kMaxPendingBeforeLogin = 8 * 1024;
// Its twin for what waits to go out to a connection before login, beyond what the system
// took: a peer that makes the server answer (telnet negotiations, TLS records) more than it
// reads loses its connection.
constexpr qsizetype kMaxQueuedBeforeLogin = 8 * 1024;
// After login what waits for a client is bounded by QUEUE_MAX, checked as the session
// sends; the connection's own bound lies this far above it, for what the session does not
// send itself (telnet's answers).
constexpr qsizetype kQueueSlackAfterLogin = 64 * 1024;

// True when the client's answer, trimmed of bytes 0..32 at both ends, equals `password`
// byte for byte. Takes the same time for every answer of a given length, whatever its
// content, so timing tells nothing about the password.
bool PasswordMatches(QByteArrayView answer, QByteArrayView password);
