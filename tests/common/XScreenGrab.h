#pragma once

#include <QImage>
#include <QWindow>

// Screenshots as the X server holds them, taken from the root window the way a screenshot tool
// does: what a person in front of the display would see, not what the scene graph believes it
// drew.
namespace XScreenGrab {

// The window's area of its screen's root window; a null image when the display can't be reached
// or the window is not on it.
QImage window(const QWindow *window);
// The same by the window's id, for a thread other than the window's.
QImage window(WId id);

} // namespace XScreenGrab
