#pragma once

#include <QList>
#include <QRgb>

// Fills every X screen of the display ($DISPLAY) with a plain colour of its own (the root
// window's background), so a test can tell from a picture's colour which screen it shows.
namespace XScreenColours {

// Paints screen i with colours[i]; returns false when the display can't be reached or has fewer
// screens than colours.
bool paint(const QList<QRgb> &colours);

} // namespace XScreenColours
