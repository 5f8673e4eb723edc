#pragma once

#include <QList>
#include <QRgb>

// Fills every X screen of the display ($DISPLAY) with a plain colour of its own (the root
// window's background), so a test can tell from a picture's colour which screen it shows.
namespace XScreenColours {

// Two colours far apart, one for each screen of a two-screen test display.
const QList<QRgb> &twoColours();

// Paints screen i with colours[i]; returns false when the display can't be reached or has fewer
// screens than colours.
bool paint(const QList<QRgb> &colours);

// Whether two colours match within the rounding of scaling and blending.
bool near(QRgb a, QRgb b, int tolerance = 3);

} // namespace XScreenColours
