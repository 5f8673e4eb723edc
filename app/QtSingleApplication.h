#pragma once

#include <QApplication>
#include <QPointer>
#include <QWindow>

class QtLocalPeer;

// The application object of a single-instance program: a second launch finds the running one,
// sends it a message and leaves.
class QtSingleApplication : public QApplication
{
    Q_OBJECT

public:
    QtSingleApplication(int &argc, char **argv);

    bool isRunning();
    void setActivationWindow(QWindow *window, bool activateOnMessage = true);
    QWindow *activationWindow() const { return m_activationWindow; }
    QtLocalPeer *peer() const { return m_peer; }

signals:
    void messageReceived(const QString &message);

public slots:
    bool sendMessage(const QString &message, int timeout = 5000);
    void activateWindow();

private:
    QtLocalPeer *m_peer = nullptr;
    QPointer<QWindow> m_activationWindow;
};
