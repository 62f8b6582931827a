#include "sessions/login_check.h"

#include "platform/text_trim.h"

bool PasswordMatches(QByteArrayView answer, QByteArrayView password)
{
    const QByteArray given = TrimControl(answer);
    // Walk the longer of the two whole, so the loop never stops at the first difference
    // nor at the end of the shorter text.
    const qsizetype length = qMax(given.size(), password.size());
    quint32 difference = quint32(given.size() ^ password.size());
    for (qsizetype i = 0; i < length; ++i) {
        const quint8 a = i < given.size() ? quint8(given[i]) : 0;
        const quint8 b = i < password.size() ? quint8(password[i]) : 0;
        difference |= quint32(a ^ b);
    }
    return difference == 0;
}
