#pragma once

#include <QString>

#include <gtest/gtest.h>

class QWidget;

// Checks of what reached a real screen, for tests run under an X server (the xcb
// platform): a widget grab renders the widget afresh, so it can look right while the
// screen shows a black box; these read the screen back.

// Waits until the screen region of `window` (read from the root window with
// QScreen::grabWindow) matches what the window renders, pixel for pixel give or take a
// small tolerance (a blinking text cursor), or until `timeoutMs` pass. Saves the whole
// screen as `name`.png in the screenshot folder either way, for a person to look at
// (nothing when `name` is empty).
testing::AssertionResult ScreenShows(QWidget *window, const QString &name, int timeoutMs = 5000);

// Every visible label of `window` holds its whole text: its ink, drawn in the label's own
// font and with its shortcut underline, ends inside the label.
testing::AssertionResult LabelsFit(QWidget *window);
