/*
 * Forwards the single-instance calls to one QtLocalPeer and relays its messages, on request also
 * bringing a window forward for each message.
 */
#include "QtSingleApplication.h"

#include "QtLocalPeer.h"

QtSingleApplication::QtSingleApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    m_peer = new QtLocalPeer(this, QString());
    connect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
}

bool QtSingleApplication::isRunning()
{
    // The question has an effect: when no other process holds the lock, this call takes it and
    // starts listening, and later calls return false.
    return m_peer->isClient();
}

bool QtSingleApplication::sendMessage(const QString &message, int timeout)
{
    return m_peer->sendMessage(message, timeout);
}

void QtSingleApplication::setActivationWindow(QWindow *window, bool activateOnMessage)
{
    m_activationWindow = window;
    if (activateOnMessage)
        connect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::activateWindow, Qt::UniqueConnection);
    else
        disconnect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::activateWindow);
}

void QtSingleApplication::activateWindow()
{
    // The QPointer turns null once the window is destroyed, so a late message does nothing.
    if (!m_activationWindow)
        return;
    m_activationWindow->show();
    m_activationWindow->raise();
    m_activationWindow->requestActivate();
}
