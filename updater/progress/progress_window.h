// The progress window: a small dialog with one line of text and a bar,
// shown by the main thread while the worker applies an update that takes
// more than half a second. It cannot be closed by the user and goes away
// when the worker asks it to through the progress channel.
#pragma once

#include "base/progress_channel.h"

// Size of the buffers the strings and icon file paths are formatted into.
constexpr int kWindowFilePathSize = 4096;
// How long the window waits before it decides whether it is needed.
constexpr unsigned kWindowDelayMicroseconds = 500000;
// An update past this percentage by then is nearly done: no window.
constexpr float kWindowNearlyDonePercent = 70.0f;
// How often the window looks at the worker's progress and quit request.
constexpr unsigned kWindowTimerMilliseconds = 100;

// Shows the window until a quit request and returns 0, or 0 at once when
// none is needed; -1 when it cannot be shown (no display, no strings, no
// window). Called on the main thread after the worker has started, with
// the worker's channel, the program's path as invoked (the strings and
// icon files lie beside it: path.ini, path.png) and whether the toolkit
// found a display.
int RunProgressWindow(ProgressChannel *channel, const char *programPath, bool displayUsable);
