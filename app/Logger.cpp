#include "Logger.h"

#include <QAtomicPointer>
#include <QMutexLocker>
#include <QTimerEvent>

namespace {
QAtomicPointer<Logger> s_instance;
// The console used when none is alive (before start-up or after shutdown); created once and kept
// for the process's life so that late lines never touch a destroyed object.
Logger *s_fallback = nullptr;
QMutex s_instanceLock;
}

Logger::Logger(QObject *parent)
    : QObject(parent)
{
    m_timerId = startTimer(1000, Qt::CoarseTimer);
    s_instance.storeRelease(this);
}

Logger::~Logger()
{
    // A line logged after this point (for example by a static object going away) lands in a
    // fresh parentless console instead of a dangling one.
    s_instance.testAndSetOrdered(this, nullptr);
}

Logger *Logger::instance()
{
    Logger *logger = s_instance.loadAcquire();
    if (logger)
        return logger;
    QMutexLocker guard(&s_instanceLock);
    logger = s_instance.loadAcquire();
    if (logger)
        return logger;
    if (!s_fallback)
        s_fallback = new Logger(nullptr);
    s_instance.storeRelease(s_fallback);
    return s_fallback;
}

QString Logger::console() const
{
    QMutexLocker guard(&m_lock);
    return m_console;
}

void Logger::setConsole(const QString &line)
{
    QMutexLocker guard(&m_lock);
    m_console += line;
    m_console += QLatin1Char('\n');
    m_changed = true;
}

void Logger::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timerId) {
        QObject::timerEvent(event);
        return;
    }
    bool changed;
    {
        QMutexLocker guard(&m_lock);
        changed = m_changed;
        m_changed = false;
    }
    if (changed)
        emit consoleChanged();
}
