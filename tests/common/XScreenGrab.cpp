/*
 * Copies a window's rectangle out of its root window over an X connection of its own, asking for
 * the root, then the position, then the pixels. A request that fails gives a null reply, and the
 * image stays null.
 */
#include "XScreenGrab.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

// xcb hands out replies from malloc, so they are released with free() and not delete.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

} // namespace

QImage XScreenGrab::window(const QWindow *window)
{
    return window ? XScreenGrab::window(window->winId()) : QImage();
}

QImage XScreenGrab::window(WId window)
{
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return QImage();
    }
    QImage image;
    const xcb_window_t id = xcb_window_t(window);
    // The root of the window's own screen, and where on it the window lies.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr), &std::free);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr),
                                             &std::free);
    if (tree && geometry) {
        // Turns the window's own corner (0, 0) into root coordinates, since its geometry is
        // relative to its parent, which may be a window manager's frame.
        Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, id, tree->root, 0, 0), nullptr),
            &std::free);
        if (origin) {
            const int width = geometry->width;
            const int height = geometry->height;
            // The server refuses an area that reaches beyond the root, so a window partly off the
            // screen gives a null image.
            Reply<xcb_get_image_reply_t> shot(
                xcb_get_image_reply(connection,
                                    xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, tree->root, origin->dst_x,
                                                  origin->dst_y, uint16_t(width), uint16_t(height), ~0u),
                                    nullptr),
                &std::free);
            // Depth 24 in 32-bit pixels, rows padded to 32 bits: laid out as Qt's RGB32.
            if (shot && shot->depth == 24
                && xcb_get_image_data_length(shot.get()) >= width * height * 4) {
                // The QImage only wraps the reply's memory; copy() gives it pixels of its own
                // before shot frees them.
                image = QImage(xcb_get_image_data(shot.get()), width, height, width * 4, QImage::Format_RGB32).copy();
            }
        }
    }
    xcb_disconnect(connection);
    return image;
}
