#pragma once

#include <QByteArray>

// The stored form of the server password in Config.INI: every byte shifted by a fixed
// amount, modulo 256, one stored byte per password byte.
//
// The shift is 128. It maps the 7-bit characters (codes 0 to 127) onto 128..255, so the
// stored form of a password made of them never holds a zero byte, CR, LF, blank, tab or
// quotation mark: a value the INI file can hold and read back exactly, whatever the
// password's length. Those are the characters a password may hold. A password byte of
// 128..255 is stored as a 7-bit byte; 128, 138 and 141 would become NUL, LF and CR,
// which a file value cannot hold (the save refuses them).
constexpr quint8 kPasswordShift = 128;

// Clear password -> stored form.
QByteArray Scramble(const QByteArray &password);
// Stored form -> clear password.
QByteArray Unscramble(const QByteArray &stored);
// True when every byte of `password` round-trips through the file unchanged.
bool IsStorablePassword(const QByteArray &password);
