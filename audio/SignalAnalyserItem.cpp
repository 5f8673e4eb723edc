/*
 * Keeps a bounded history of values mixed from two stereo tracks and draws it as one line across
 * the item, oldest value at the left. process() appends, the timer merely asks for repaints, and
 * updatePaintNode() turns the history into vertices. m_lock covers m_history and m_bufferSize
 * alone, so process() must stay away from the colour, period and timer.
 */
#include "SignalAnalyserItem.h"

#include <QSGFlatColorMaterial>
#include <QSGGeometryNode>
#include <QTimerEvent>

#include <algorithm>
#include <mutex>

SignalAnalyserItem::SignalAnalyserItem(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
    m_history.reserve(size_t(m_bufferSize));
    m_timer = startTimer(int(m_updatePeriod), Qt::CoarseTimer);
}

SignalAnalyserItem::~SignalAnalyserItem()
{
    emit detaching();
}

void SignalAnalyserItem::setColor(const QColor &color)
{
    m_color = color;
    emit colorChanged();
    update();
}

int SignalAnalyserItem::bufferSize() const
{
    QMutexLocker locker(&m_lock);
    return m_bufferSize;
}

// A smaller size leaves a longer history in place until the next block that process() accepts
// trims it. A negative size becomes 0, which keeps nothing.
void SignalAnalyserItem::setBufferSize(int size)
{
    {
        QMutexLocker locker(&m_lock);
        m_bufferSize = std::max(0, size);
        // Room for the whole history up front, so that appending on the audio thread never
        // reallocates.
        m_history.reserve(size_t(m_bufferSize));
    }
    // Emitted after the lock is released: QMutex is not recursive by default, so a directly
    // connected slot calling bufferSize() would deadlock.
    emit bufferSizeChanged();
}

void SignalAnalyserItem::setUpdatePeriod(float period)
{
    m_updatePeriod = period;
    if (m_timer)
        killTimer(m_timer);
    // A 0 ms timer would fire on every pass of the event loop, hence the minimum of 1; a period of
    // 0.5 runs at 1 ms while updatePeriod() still returns 0.5.
    m_timer = startTimer(std::max(1, int(period)), Qt::CoarseTimer);
    emit updatePeriodChanged();
    update();
}

void SignalAnalyserItem::process(const short *solo, const short *session, int frames)
{
    if (!solo || !session || frames <= 0)
        return;
    // The renderer allocates its vertices and the GUI thread copies or resizes the history under
    // this lock; a picture is not worth an audio block waiting for either.
    std::unique_lock<QMutex> locker(m_lock, std::try_to_lock);
    if (!locker.owns_lock())
        return;
    const int keep = m_bufferSize;
    // Only the newest values of a block can survive the trim; skip the rest.
    const int count = std::min(frames, keep);
    const int first = frames - count;
    // With 1000 values kept, a limit of 1024 and a block of 128, the excess is 104, so the 104
    // oldest go and the history ends at exactly 1024.
    const int excess = int(m_history.size()) + count - keep;
    if (excess > 0)
        m_history.erase(m_history.begin(), m_history.begin() + std::min<int>(excess, int(m_history.size())));
    for (int i = first; i < frames; ++i) {
        const int soloHalf = (int(solo[2 * i]) + int(solo[2 * i + 1])) / 2;
        const int sessionHalf = (int(session[2 * i]) + int(session[2 * i + 1])) / 2;
        m_history.push_back(static_cast<qint16>(soloHalf + sessionHalf));
    }
}

std::vector<qint16> SignalAnalyserItem::history() const
{
    QMutexLocker locker(&m_lock);
    return m_history;
}

void SignalAnalyserItem::clear()
{
    {
        QMutexLocker locker(&m_lock);
        // The capacity survives clear(), so later appends still need no allocation.
        m_history.clear();
    }
    update();
}

void SignalAnalyserItem::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer)
        update();
    else
        QQuickItem::timerEvent(event);
}

QSGNode *SignalAnalyserItem::updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *)
{
    // Before the first successful pass oldNode is null, so a busy lock then draws nothing until a
    // later update.
    if (!m_lock.tryLock())
        return oldNode;

    auto *node = static_cast<QSGGeometryNode *>(oldNode);
    QSGGeometry *geometry = nullptr;
    if (!node) {
        node = new QSGGeometryNode;
        geometry = new QSGGeometry(QSGGeometry::defaultAttributes_Point2D(), 0);
        geometry->setDrawingMode(QSGGeometry::DrawLineStrip);
        geometry->setLineWidth(1);
        node->setGeometry(geometry);
        node->setFlag(QSGNode::OwnsGeometry);
        node->setMaterial(new QSGFlatColorMaterial);
        node->setFlag(QSGNode::OwnsMaterial);
    } else {
        geometry = node->geometry();
    }

    const int n = int(m_history.size());
    geometry->allocate(n);
    const float w = float(width());
    const float h = float(height());
    // Fetched after allocate(), which may replace the vertex storage.
    QSGGeometry::Point2D *points = geometry->vertexDataAsPoint2D();
    for (int i = 0; i < n; ++i) {
        // Zero lies at mid-height and positive values go down. At h = 100 a value of 8192 lands
        // near 75; beyond about half of full scale the line is held at the edge.
        const float y = h / 2.0f + (float(m_history[size_t(i)]) / 32767.0f) * h;
        points[i].set(float(i) * (w / float(n)), std::clamp(y, 0.0f, h));
    }
    m_lock.unlock();

    static_cast<QSGFlatColorMaterial *>(node->material())->setColor(m_color);
    node->markDirty(QSGNode::DirtyGeometry | QSGNode::DirtyMaterial);
    return node;
}
