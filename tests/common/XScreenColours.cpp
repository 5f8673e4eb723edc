/*
 * Sets and clears the root windows' backgrounds over an X connection of its own, and compares
 * colours channel by channel.
 */
#include "XScreenColours.h"

#include <xcb/xcb.h>

const QList<QRgb> &XScreenColours::twoColours()
{
    static const QList<QRgb> colours{qRgb(0xC0, 0x30, 0x20), qRgb(0x20, 0x50, 0xD0)};
    return colours;
}

// With a tolerance of 3, a red of 0xC0 matches 0xC3 but not 0xC4.
bool XScreenColours::near(QRgb a, QRgb b, int tolerance)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance
           && qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

bool XScreenColours::paint(const QList<QRgb> &colours)
{
    int ignored = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &ignored);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection));
    int painted = 0;
    for (; screen.rem && painted < colours.size(); xcb_screen_next(&screen), ++painted) {
        // TrueColor at depth 24: the pixel value is the RGB triple itself.
        const uint32_t pixel = colours.at(painted) & 0xFFFFFF;
        xcb_change_window_attributes(connection, screen.data->root, XCB_CW_BACK_PIXEL, &pixel);
        // A width and height of 0 reach to the window's far edges, so the whole root takes the new
        // background.
        xcb_clear_area(connection, 0, screen.data->root, 0, 0, 0, 0);
    }
    // Waiting for a reply makes sure the server has worked through the painting requests before
    // the connection closes.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    return painted == colours.size();
}
