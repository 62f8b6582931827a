#pragma once

#include <QChar>

class QLineEdit;

// Masks `edit` so every character shows as `shown`, whatever the platform's own password
// character is.
void SetPasswordChar(QLineEdit &edit, QChar shown);
