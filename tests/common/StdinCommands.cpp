/*
 * Cuts standard input into lines whenever the event loop finds it readable, keeping an unfinished
 * line for the next read.
 */
#include "StdinCommands.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <unistd.h>

StdinCommands::StdinCommands(Handler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &StdinCommands::readAvailable);
}

void StdinCommands::readAvailable()
{
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        // Input at its end stays readable, so the notifier would keep firing until the loop exits.
        m_notifier->setEnabled(false);
        QCoreApplication::quit();
        return;
    }
    m_pending.append(buffer, int(n));
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        // A blank or malformed line arrives as an empty object.
        m_handler(QJsonDocument::fromJson(line).object());
    }
}
