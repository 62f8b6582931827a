#pragma once

#include <QFont>

// The font of every window: "MS Sans Serif", 8 point, as designed, which the font system
// replaces by its nearest match. Without kerning, as that bitmap font had none, and
// because a caption's underlined shortcut letter is laid out apart from its neighbours:
// the kerning a label's size counts is then lost when it is drawn, and a caption such
// as "Mail &To" came out wider than its label and lost the right of its last letter.
inline QFont WindowFont()
{
    QFont font(QStringLiteral("MS Sans Serif"), 8);
    font.setKerning(false);
    return font;
}
