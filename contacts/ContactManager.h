#pragma once

#include "Manager.h"

class Contact;

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class ContactManager : public Manager
{
    Q_OBJECT

public:
    explicit ContactManager(QObject *parent = nullptr);

    // The contact whose user has this id, or null. Until the contact list exists, the contacts
    // are the Contact children of this manager.
    Contact *contactWithUserId(const QString &userId) const;

signals:
    void contactDeleted(QString user_id);

public slots:
    void participantsModelChanged();
};
