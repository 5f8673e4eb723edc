#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>

#include "FileProvider.h"

class FolderRevealer;

// Owns the recordings folder rule and the providers of file lists; the recordings browser lists
// the current provider.
class FileManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<QObject *> providers READ providers NOTIFY providersChanged)
    Q_PROPERTY(FileProvider *provider READ provider WRITE setProvider NOTIFY providerChanged)

public:
    explicit FileManager(QObject *parent = nullptr);

    // The documents folder, the organisation name and the given name, joined by "/"; the folder
    // is created when missing.
    static QString path(const QString &name);
    // The same path, without creating anything.
    static QString folder(const QString &name);

    QList<QObject *> providers() const;
    FileProvider *provider() const { return m_provider; }
    void setProvider(FileProvider *provider);
    void registerProvider(FileProvider *provider, const QString &name);
    FolderRevealer *revealer() const { return m_revealer; }

public slots:
    // Shows the recordings folder in the file manager; a folder that is gone is left gone.
    void openContainingFolder();
    // Nothing to do on this platform: sharing sheets and pickers belong to mobile systems.
    void showShare(const QString &filePath, QPoint coordinates);
    void hideViewController();
    void showImagePicker();

signals:
    void providersChanged();
    void providerChanged();

private:
    QList<FileProvider *> m_providers;
    FileProvider *m_provider = nullptr;
    FolderRevealer *m_revealer = nullptr;
};
