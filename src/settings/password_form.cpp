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
