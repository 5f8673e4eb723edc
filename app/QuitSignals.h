#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (the desktop session ending, a service manager stopping us,
// the terminal going away) into an ordinary quit of the event loop, so that the application
// ends as when its window closes: session left, goodbye sent, take saved. The signal handler
// only writes a byte to a socket; the GUI thread reads it.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

signals:
    void quitRequested(int signalNumber);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};
