#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>

class QJsonObject;
class QSocketNotifier;

// The command side of a helper process that a test drives over JSON lines: reads one JSON object
// per line from standard input and hands it to the handler. The end of the input (the test went
// away) quits the application.
class StdinCommands : public QObject
{
public:
    using Handler = std::function<void(const QJsonObject &command)>;
    explicit StdinCommands(Handler handler, QObject *parent = nullptr);

private:
    void readAvailable();

    Handler m_handler;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_pending;
};
