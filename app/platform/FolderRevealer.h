#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// Shows a folder in the desktop's file manager: asks org.freedesktop.FileManager1 on the session
// bus to show it, and when no file manager answers there, opens the folder with the desktop's
// default handler. The folder travels only as a file:// address made from its local path; no
// command line or shell is ever built from it.
class FolderRevealer : public QObject
{
    Q_OBJECT

public:
    explicit FolderRevealer(QObject *parent = nullptr);

    void reveal(const QString &folder);

signals:
    // After each request: the address asked for and whether the file manager service took it.
    void finished(const QUrl &url, bool byFileManager);

private:
    void openWithDefaultHandler(const QUrl &url);
};
