#include "settings/password_form.h"

#include "settings/profile_document.h"

namespace {

QByteArray Shift(const QByteArray &text, quint8 amount)
{
    QByteArray out(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = char(quint8(quint8(text[i]) + amount));
    return out;
}

} // namespace

QByteArray Scramble(const QByteArray &password)
{
    return Shift(password, kPasswordShift);
}

QByteArray Unscramble(const QByteArray &stored)
{
    return Shift(stored, quint8(256 - kPasswordShift));
}

QByteArray PasswordRefusal(const QByteArray &password)
{
    if (password.isEmpty())
        return "the password is empty";
    if (quint8(password.front()) <= 32 || quint8(password.back()) <= 32)
        return "the password begins or ends with a blank or a control character, which a login never matches";
    if (password.contains('\0'))
        return "the password holds a NUL";
    if (!ProfileDocument::IsRoundTripValue(Scramble(password)))
        return "the password is longer than 1023 bytes or holds a character whose stored form the settings file cannot hold";
    return {};
}

bool IsStorablePassword(const QByteArray &password)
{
    if (password.size() > ProfileDocument::kMaxValueLength)
        return false;
    for (char c : password) {
        if (quint8(c) >= 128)
            return false;
    }
    return true;
}
