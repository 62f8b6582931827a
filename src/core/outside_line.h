#pragma once

#include <QByteArray>

// Why a line that comes from outside the TCP clients (a broker's tx message, the web
// console) is no line for the controller: it holds CR or LF, or it is longer than a client's
// line may be (`lineMax`, its line end counted, as a client's is). Empty when it is one.
QByteArray OutsideLineRefusal(const QByteArray &line, qint64 lineMax);
