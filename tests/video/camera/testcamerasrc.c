/* A camera for machines without one: a GStreamer camera source that Qt Multimedia's camera
 * back-end opens like a webcam when QT_GSTREAMER_CAMERABIN_SRC names it ("tallowmerecamsrc").
 *
 * The viewfinder serves a moving live test picture in the formats and sizes that the environment
 * variable TALLOWMERE_TEST_CAMERA_CAPS lists (GStreamer caps text, read when the camera is first
 * loaded), on the ground colour that TALLOWMERE_TEST_CAMERA_BACKGROUND names (black without it); every picture carries a frame stamp (FrameStamp.h) so that tests can follow frames
 * through encoding and the network; TALLOWMERE_TEST_CAMERA_FAIL_AT fails it once. The image and video pads are idle: nothing here takes
 * photographs or records. The "camera-device" property is what makes Qt list cameras for a
 * source that has no device behind it. */

#define GST_USE_UNSTABLE_API
#include <gst/basecamerabinsrc/gstbasecamerasrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <time.h>

#include "FrameStamp.h" /* tests/common */

#define DEFAULT_CAPS                                                                              \
    "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1;"                                \
    "video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1"

typedef struct {
    GstBaseCameraSrc parent;
    gint device;
    gboolean constructed;
    guint frame;
    GstPad *vfsrc;
    GstPad *imgsrc;
    GstPad *vidsrc;
} TestCameraSrc;

typedef struct {
    GstBaseCameraSrcClass parent_class;
} TestCameraSrcClass;

enum { PROP_0, PROP_CAMERA_DEVICE };

G_DEFINE_TYPE(TestCameraSrc, test_camera_src, GST_TYPE_BASE_CAMERA_SRC)

static guint16 now_millis(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (guint16)((now.tv_sec * 1000 + now.tv_nsec / 1000000) & 0xffff);
}

/* Paints one stamp cell in every colour component of an 8-bit format, so the same code serves
 * packed and planar YUV and RGB: luma (or every RGB channel) black or white, chroma neutral. */
static void paint_cell(GstVideoFrame *frame, int x0, int y0, int side, gboolean white)
{
    const GstVideoFormatInfo *finfo = frame->info.finfo;
    const gboolean yuv = GST_VIDEO_FORMAT_INFO_IS_YUV(finfo);
    const int width = GST_VIDEO_FRAME_WIDTH(frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(frame);
    for (guint c = 0; c < GST_VIDEO_FRAME_N_COMPONENTS(frame); ++c) {
        guint8 value;
        if (c == GST_VIDEO_COMP_A)
            value = 255;
        else if (yuv)
            value = c == GST_VIDEO_COMP_Y ? (white ? 235 : 16) : 128;
        else
            value = white ? 255 : 0;
        const int cw = GST_VIDEO_FRAME_COMP_WIDTH(frame, c);
        const int ch = GST_VIDEO_FRAME_COMP_HEIGHT(frame, c);
        const int stride = GST_VIDEO_FRAME_COMP_STRIDE(frame, c);
        const int pstride = GST_VIDEO_FRAME_COMP_PSTRIDE(frame, c);
        guint8 *data = GST_VIDEO_FRAME_COMP_DATA(frame, c);
        const int xa = x0 * cw / width, xb = (x0 + side) * cw / width;
        const int ya = y0 * ch / height, yb = (y0 + side) * ch / height;
        for (int y = ya; y < yb && y < ch; ++y) {
            for (int x = xa; x < xb && x < cw; ++x)
                data[y * stride + x * pstride] = value;
        }
    }
}

static GstPadProbeReturn stamp_probe(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
    TestCameraSrc *self = (TestCameraSrc *)user_data;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vinfo;
    const gboolean known = caps && gst_video_info_from_caps(&vinfo, caps);
    if (caps)
        gst_caps_unref(caps);
    if (!known || GST_VIDEO_INFO_COMP_DEPTH(&vinfo, 0) != 8)
        return GST_PAD_PROBE_OK;

    /* TALLOWMERE_TEST_CAMERA_FAIL_AT=N: the N-th picture of the process fails the camera once, as
     * a camera that stops on an error would (a device gone for a moment, a stalled pipeline). */
    static gint failed = 0;
    const gchar *fail_at = g_getenv("TALLOWMERE_TEST_CAMERA_FAIL_AT");
    if (fail_at && *fail_at && self->frame >= g_ascii_strtoull(fail_at, NULL, 10)
        && g_atomic_int_compare_and_exchange(&failed, 0, 1)) {
        /* The picture is refused as Qt's viewfinder refuses one it could not hand over in time:
         * the source's streaming thread stops on the error. */
        gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = NULL;
        GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_ERROR;
        return GST_PAD_PROBE_HANDLED;
    }

    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_WRITE))
        return GST_PAD_PROBE_OK;
    const guint32 bits = (self->frame++ & 0xffffu) | ((guint32)now_millis() << 16);
    const int side = frame_stamp_cell(GST_VIDEO_FRAME_WIDTH(&frame));
    for (int i = 0; i < FRAME_STAMP_BITS && side > 0; ++i) {
        const gboolean set = (bits >> i) & 1u;
        paint_cell(&frame, i * side, 0, side, set);
        paint_cell(&frame, i * side, side, side, !set);
    }
    gst_video_frame_unmap(&frame);
    return GST_PAD_PROBE_OK;
}

/* A live source that never produces, for the pads of photographs and recordings. */
static GstElement *idle_source(GstCaps *caps)
{
    GstElement *source = gst_element_factory_make("appsrc", NULL);
    if (source)
        g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, NULL);
    return source;
}

static gboolean test_camera_src_construct_pipeline(GstBaseCameraSrc *base)
{
    TestCameraSrc *self = (TestCameraSrc *)base;
    if (self->constructed)
        return TRUE;

    const gchar *text = g_getenv("TALLOWMERE_TEST_CAMERA_CAPS");
    GstCaps *offered = gst_caps_from_string(text && *text ? text : DEFAULT_CAPS);
    if (!offered) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("unreadable TALLOWMERE_TEST_CAMERA_CAPS"), (NULL));
        return FALSE;
    }
    GstElement *source = gst_element_factory_make("videotestsrc", NULL);
    GstElement *filter = gst_element_factory_make("capsfilter", NULL);
    GstCaps *first = gst_caps_fixate(gst_caps_copy(offered));
    GstElement *image = idle_source(first);
    GstElement *video = idle_source(first);
    gst_caps_unref(first);
    if (!source || !filter || !image || !video) {
        gst_caps_unref(offered);
        GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("videotestsrc, capsfilter or appsrc missing"), (NULL));
        return FALSE;
    }
    /* "ball": a moving picture, so that the encoder has motion to code. */
    g_object_set(source, "is-live", TRUE, "pattern", 18, NULL);
    /* A ground of another colour than black tells one camera's pictures from another's on a
     * screenshot: TALLOWMERE_TEST_CAMERA_BACKGROUND, RGB in hex ("20c040"). */
    const gchar *background = g_getenv("TALLOWMERE_TEST_CAMERA_BACKGROUND");
    if (background && *background)
        g_object_set(source, "background-color", (guint)(0xff000000u | (g_ascii_strtoull(background, NULL, 16) & 0xffffffu)), NULL);
    g_object_set(filter, "caps", offered, NULL);
    gst_caps_unref(offered);

    gst_bin_add_many(GST_BIN(self), source, filter, image, video, NULL);
    if (!gst_element_link(source, filter))
        return FALSE;
    GstPad *vf = gst_element_get_static_pad(filter, "src");
    gst_pad_add_probe(vf, GST_PAD_PROBE_TYPE_BUFFER, stamp_probe, self, NULL);
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->vfsrc), vf);
    gst_object_unref(vf);
    GstPad *img = gst_element_get_static_pad(image, "src");
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->imgsrc), img);
    gst_object_unref(img);
    GstPad *vid = gst_element_get_static_pad(video, "src");
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->vidsrc), vid);
    gst_object_unref(vid);

    self->constructed = TRUE;
    return TRUE;
}

static gboolean test_camera_src_start_capture(GstBaseCameraSrc *base)
{
    (void)base;
    return FALSE; /* no photographs, no recordings */
}

static gboolean test_camera_src_set_mode(GstBaseCameraSrc *base, GstCameraBinMode mode)
{
    (void)base;
    (void)mode;
    return TRUE; /* the viewfinder runs the same in either mode */
}

static void test_camera_src_stop_capture(GstBaseCameraSrc *base)
{
    (void)base;
}

static void test_camera_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *spec)
{
    TestCameraSrc *self = (TestCameraSrc *)object;
    if (id == PROP_CAMERA_DEVICE)
        self->device = g_value_get_int(value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

static void test_camera_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *spec)
{
    TestCameraSrc *self = (TestCameraSrc *)object;
    if (id == PROP_CAMERA_DEVICE)
        g_value_set_int(value, self->device);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

static void test_camera_src_class_init(TestCameraSrcClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseCameraSrcClass *camera_class = GST_BASE_CAMERA_SRC_CLASS(klass);

    object_class->set_property = test_camera_src_set_property;
    object_class->get_property = test_camera_src_get_property;
    g_object_class_install_property(object_class, PROP_CAMERA_DEVICE,
        g_param_spec_int("camera-device", "Camera device", "Index of the camera", 0, G_MAXINT, 0,
                         G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

    camera_class->construct_pipeline = test_camera_src_construct_pipeline;
    camera_class->set_mode = test_camera_src_set_mode;
    camera_class->start_capture = test_camera_src_start_capture;
    camera_class->stop_capture = test_camera_src_stop_capture;

    gst_element_class_set_static_metadata(element_class, "Tallowmere test camera", "Source/Video",
        "A live test picture with frame stamps behind a camera source", "Tallowmere");
}

static void test_camera_src_init(TestCameraSrc *self)
{
    self->vfsrc = gst_ghost_pad_new_no_target(GST_BASE_CAMERA_SRC_VIEWFINDER_PAD_NAME, GST_PAD_SRC);
    self->imgsrc = gst_ghost_pad_new_no_target(GST_BASE_CAMERA_SRC_IMAGE_PAD_NAME, GST_PAD_SRC);
    self->vidsrc = gst_ghost_pad_new_no_target(GST_BASE_CAMERA_SRC_VIDEO_PAD_NAME, GST_PAD_SRC);
    gst_element_add_pad(GST_ELEMENT(self), self->vfsrc);
    gst_element_add_pad(GST_ELEMENT(self), self->imgsrc);
    gst_element_add_pad(GST_ELEMENT(self), self->vidsrc);
}

static gboolean plugin_init(GstPlugin *plugin)
{
    return gst_element_register(plugin, "tallowmerecamsrc", GST_RANK_NONE, test_camera_src_get_type());
}

#define PACKAGE "tallowmere"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tallowmerecamera,
                  "Test camera for Tallowmere's tests", plugin_init, "1.0", "LGPL", "Tallowmere",
                  "https://localhost/")
