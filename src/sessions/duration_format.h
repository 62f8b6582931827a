#pragma once

#include <QByteArray>

// hh:nn:ss for a span of `milliseconds`: whole seconds, hours not wrapped at 24
// (25 hours give "25:00:00"); negative spans count as zero.
QByteArray FormatDuration(qint64 milliseconds);
