#pragma once

#include "ListFetch.h"
#include "Manager.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QString>

class Contact;
class ContactModel;
class ContactModelFilterName;
class ContactModelFilterParticipant;

// The signed-in user's contact list with live presence: polled from the service while a user is
// signed in (also during sessions), merged into the Contact objects it already holds, and shown
// through one model and two views. Also sends, accepts and deletes contact requests, and turns
// presence changes into a desktop notification and contactPresenceChanged().
class ContactManager : public Manager
{
    Q_OBJECT
    Q_PROPERTY(ContactModelFilterName *contacts READ contacts NOTIFY contactsChanged)
    Q_PROPERTY(ContactModelFilterParticipant *contactsWithoutSessionParticipants
                   READ contactsWithoutSessionParticipants NOTIFY contactsWithoutSessionParticipantsChanged)

public:
    explicit ContactManager(QObject *parent = nullptr);

    ContactModelFilterName *contacts() const { return m_nameView; }
    ContactModelFilterParticipant *contactsWithoutSessionParticipants() const { return m_participantView; }
    ContactModel *model() const { return m_model; }
    // Every current contact, in the order each first appeared in a reply.
    QList<Contact *> contactList() const { return m_contacts; }

    Q_INVOKABLE void fetchContacts();
    Contact *contactWithId(const QString &id) const;
    Contact *contactWithUserId(const QString &userId) const;

    // Merges one reply's list into the contacts; what fetchContactsReplyHandler() does with a
    // successful reply. Elements without a non-empty text "id" are skipped.
    void merge(const QJsonArray &records);
    // What fetchContactsReplyHandler() does with the body of a successful reply: merges it when
    // it is a JSON array, and returns false (a failed fetch, nothing changed) when it is not.
    bool applyReply(const QByteArray &body);

    void setUser(User *user) override;

signals:
    void contactsChanged();
    void contactsWithoutSessionParticipantsChanged();
    void contactRequestFailed(QString error);
    void contactPresenceChanged(QString status);
    void contactDeleted(QString user_id);

public slots:
    void sendContactRequest(const QString &email);
    void acceptContactRequest(const QString &id);
    void filterBy(const QString &string);
    void deleteContact(const QString &user_id);
    void participantsModelChanged();
    void fetchContactsReplyHandler();
    void sendContactRequestReplyHandler();
    void acceptContactRequestReplyHandler();
    void deleteContactRequestReplyHandler();
    void handleContactPresenceChanged();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void log(const QString &line) const;
    // Drops every contact (sign-out or another user): nothing of the earlier list may show.
    void clearContacts();
    void release(Contact *contact);
    // A contact's presence changed after its first: re-sort, notify, tell the pages.
    void presenceChanged(Contact *contact);
    void invalidateViews();
    // For a user action's reply handler: whether its reply belongs to this sign-in and succeeded;
    // a failure is logged with failure's %1 replaced by the error.
    bool actionSucceeded(QObject *sender, const QString &failure);

    QList<Contact *> m_contacts;
    QHash<QString, Contact *> m_byId;
    ContactModel *m_model = nullptr;
    ContactModelFilterName *m_nameView = nullptr;
    ContactModelFilterParticipant *m_participantView = nullptr;
    ListFetch m_fetch;
    QString m_userId;
    // The body of the reply the contacts were last merged from, while nothing else has changed
    // them: most polls bring exactly that back.
    QByteArray m_mergedBody;
    // Set while a reply is merged: presence changes then re-sort the views once, at its end.
    bool m_merging = false;
    bool m_resort = false;
};
