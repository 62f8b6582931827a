#pragma once

#include <QByteArray>

// The stored form of the server password in Config.INI: every byte shifted by a fixed
// amount, modulo 256, one stored byte per password byte.
//
// The shift is 128. It maps the 7-bit characters (codes 0 to 127) onto 128..255, so the
// stored form of a password made of them never holds a zero byte, CR, LF, blank, tab or
// quotation mark: a value the INI file can hold and read back exactly, up to the 1023
// characters a value read can have. Those are the characters a password may hold, and
// that is its longest length. A password byte of 128..255 is stored as a 7-bit byte;
// 128, 138 and 141 would become NUL, LF and CR, which a file value cannot hold (the save
// refuses them).
constexpr quint8 kPasswordShift = 128;

// Clear password -> stored form.
QByteArray Scramble(const QByteArray &password);
// Stored form -> clear password.
QByteArray Unscramble(const QByteArray &stored);
// True when `password` round-trips through the file unchanged: every byte 7-bit, and at
// most 1023 of them (a longer one would come back cut).
bool IsStorablePassword(const QByteArray &password);
// Why `password` cannot be chosen as the server password, as a phrase ("the password is
// empty"); empty when it can. A login's answer is taken without the bytes 0 to 32 at its
// ends, so a password that begins or ends with one (a blank a phone's keyboard added, or
// nothing but blanks) would lock everyone out; a NUL no terminal sends; and one whose stored
// form the file cannot hold back unchanged would be lost at the save.
QByteArray PasswordRefusal(const QByteArray &password);
