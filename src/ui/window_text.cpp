/*
 * Derives the error box's title from the program path; a name that starts with a dot, such as
 * ".x", gives an empty title.
 */
#include "ui/window_text.h"

#include <QFileInfo>

QString ApplicationTitle(const QString &programFile)
{
    QString name = QFileInfo(programFile).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.isEmpty())
        return name;
    return name.left(1).toUpper() + name.mid(1).toLower();
}
