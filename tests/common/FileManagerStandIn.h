#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// Stands in for the desktop's file manager (org.freedesktop.FileManager1) on the test's private
// session bus, over a bus connection of its own, and records the folders it is asked to show. No
// real file manager runs in the test environment.
class FileManagerStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    explicit FileManagerStandIn(QObject *parent = nullptr);
    ~FileManagerStandIn() override;

    // Takes the service's name on the bus; false without a session bus or when it is taken.
    bool start();
    void stop();
    QStringList shown() const { return m_shown; }

public slots:
    void ShowFolders(const QStringList &uris, const QString &startupId);

private:
    QStringList m_shown;
    bool m_started = false;
};
