#pragma once

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>

// A reference to a meter or scope item that the audio thread feeds. The GUI thread sets and clears
// it, the audio thread feeds through it, all under one lock of the holder's own. The item's
// detaching() signal, emitted first thing in its destructor, clears the reference directly, so the
// audio thread has left the item before any of it is torn down.
template <typename Item>
class ItemFeed
{
public:
    ItemFeed() = default;
    ItemFeed(const ItemFeed &) = delete;
    ItemFeed &operator=(const ItemFeed &) = delete;
    ~ItemFeed() { set(nullptr); }

    // GUI thread. Returns true when the reference changed.
    bool set(Item *item)
    {
        QMutexLocker locker(&m_lock);
        if (item == m_item)
            return false;
        QObject::disconnect(m_connection);
        m_item = item;
        if (item)
            m_connection = QObject::connect(item, &Item::detaching, [this] { clear(); });
        return true;
    }

    void clear()
    {
        QMutexLocker locker(&m_lock);
        QObject::disconnect(m_connection);
        m_item = nullptr;
    }

    Item *get() const
    {
        QMutexLocker locker(&m_lock);
        return m_item;
    }

    // Audio thread: calls f(item) under the lock when an item is set, but skips the call instead
    // of waiting when the GUI thread holds the lock (it does while it connects to or disconnects
    // from an item). Returns whether the lock was taken.
    template <typename F>
    bool tryFeed(F &&f)
    {
        if (!m_lock.tryLock())
            return false;
        if (m_item)
            f(m_item);
        m_lock.unlock();
        return true;
    }

    // The lock the reference is set, cleared and fed under.
    QMutex &lock() const { return m_lock; }

private:
    mutable QMutex m_lock;
    Item *m_item = nullptr;
    QMetaObject::Connection m_connection;
};
