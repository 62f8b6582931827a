#pragma once

#include "qt_printers.h"

#include <QDeadlineTimer>
#include <QTest>

// Runs the event loop until `condition` holds or `timeoutMs` pass; true when it held.
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs = 5000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}
