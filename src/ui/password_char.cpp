#include "ui/password_char.h"

#include <QLineEdit>

void SetPasswordChar(QLineEdit &edit, QChar shown)
{
    edit.setEchoMode(QLineEdit::Password);
    // A style-sheet property is the one per-widget way to choose the mask; it changes
    // nothing else of how the box is drawn.
    edit.setStyleSheet(QStringLiteral("lineedit-password-character: %1").arg(shown.unicode()));
}
