#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

// The process-wide log console: an in-memory text that any thread appends lines to and that the
// debug panel shows. Changes are announced at most once a second so the panel does not re-layout
// its text for every line.
class Logger : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString console READ console WRITE setConsole NOTIFY consoleChanged)

public:
    explicit Logger(QObject *parent = nullptr);
    ~Logger() override;

    static Logger *instance();

    QString console() const;
    // Appends one line; never replaces the text. Safe from any thread.
    void setConsole(const QString &line);

signals:
    void consoleChanged();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    mutable QMutex m_lock;
    QString m_console;
    bool m_changed = false;
    int m_timerId = 0;
};
