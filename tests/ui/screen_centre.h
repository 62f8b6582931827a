#pragma once

#include <QRect>

#include <gtest/gtest.h>

#include <cstdlib>

// Whether `outer`, a window's rectangle frame included, sits in the middle of `screen`: as
// much room on the left as on the right, and above as below, give or take the pixel an odd
// difference leaves over.
inline testing::AssertionResult IsCentredOn(const QRect &outer, const QRect &screen)
{
    const int left = outer.left() - screen.left();
    const int right = screen.right() - outer.right();
    const int top = outer.top() - screen.top();
    const int bottom = screen.bottom() - outer.bottom();
    if (std::abs(left - right) <= 1 && std::abs(top - bottom) <= 1)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "room left " << left << ", right " << right << ", above " << top
                                       << ", below " << bottom;
}
