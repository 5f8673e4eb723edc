/*
 * Copies a rectangle of an X11 root window into a QImage, with the X server writing the pixels
 * straight into a System V shared memory segment. The constructor opens a connection of its own
 * and notes whether it is usable; each grab then reserves a large enough segment, has the server
 * fill it, and copies or scales the result out. The segment is kept between grabs and replaced
 * only when a larger one is needed.
 */
#include "ScreenGrabber.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

namespace {

bool hasShm(xcb_connection_t *connection)
{
    // The reply is cached by xcb and belongs to the connection, so it must not be freed.
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &xcb_shm_id);
    return extension && extension->present;
}

// Whether the display keeps its pixels as 32-bit little-endian words of depth 24 or 32, the
// layout QImage::Format_RGB32 reads without conversion.
bool hasRgb32Layout(xcb_connection_t *connection, quint8 depth)
{
    const xcb_setup_t *setup = xcb_get_setup(connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (depth != 24 && depth != 32))
        return false;
    xcb_format_iterator_t format = xcb_setup_pixmap_formats_iterator(setup);
    for (; format.rem; xcb_format_next(&format)) {
        // Depth alone does not settle the layout: depth 24 may also be packed into 24 bits per
        // pixel.
        if (format.data->depth == depth)
            return format.data->bits_per_pixel == 32;
    }
    return false;
}

} // namespace

ScreenGrabber::ScreenGrabber()
    : m_connection(xcb_connect(nullptr, nullptr))
{
    // xcb_connect() never returns null, even on failure, so the destructor can disconnect
    // unconditionally.
    m_valid = !xcb_connection_has_error(m_connection) && hasShm(m_connection);
}

ScreenGrabber::~ScreenGrabber()
{
    release();
    xcb_disconnect(m_connection);
}

bool ScreenGrabber::displayHasShm()
{
    return ScreenGrabber().isValid();
}

bool ScreenGrabber::reserve(size_t bytes)
{
    if (m_data && m_bytes >= bytes)
        return true;
    release();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return false;
    void *data = shmat(id, nullptr, 0);
    if (data == reinterpret_cast<void *>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    m_segment = xcb_generate_id(m_connection);
    // The checked request waits for the server's answer, so the server has attached before the id
    // is marked for removal below.
    xcb_generic_error_t *error =
        xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, m_segment, id, 0));
    // Marked for removal at once: the kernel frees it when both sides have detached, also when
    // this process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        free(error);
        shmdt(data);
        return false;
    }
    m_data = static_cast<uchar *>(data);
    m_bytes = bytes;
    return true;
}

void ScreenGrabber::release()
{
    if (!m_data)
        return;
    xcb_shm_detach(m_connection, m_segment);
    xcb_flush(m_connection);
    shmdt(m_data);
    m_data = nullptr;
    m_bytes = 0;
}

QImage ScreenGrabber::grab(quint32 root, const QRect &area, const QSize &size)
{
    if (!m_valid || area.isEmpty() || size.isEmpty())
        return QImage();
    // Four bytes per pixel: 1920 x 1080 needs 8294400 bytes. Widening before multiplying avoids
    // int overflow.
    if (!reserve(size_t(area.width()) * size_t(area.height()) * 4))
        return QImage();
    xcb_shm_get_image_reply_t *reply = xcb_shm_get_image_reply(
        m_connection,
        xcb_shm_get_image(m_connection, root, qint16(area.x()), qint16(area.y()),
                          quint16(area.width()), quint16(area.height()), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
        nullptr);
    QImage frame;
    // A failed request gives a null reply, and the caller gets a null image.
    if (reply && hasRgb32Layout(m_connection, reply->depth)) {
        const QImage shared(m_data, area.width(), area.height(), area.width() * 4, QImage::Format_RGB32);
        // Either way the frame owns its pixels: the segment is overwritten by the next grab.
        frame = shared.size() == size
                    ? shared.copy()
                    : shared.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    free(reply);
    return frame;
}
