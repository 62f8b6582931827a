#pragma once

#include <QString>

// The error box's text, which the headless console prints as it is: the error's message
// with a full stop added, unless it is empty or already ends with a full stop or a
// character that sorts before it (" ", "!", ")").
QString ErrorBoxText(const QString &message);
