/*
 * Keeps the signed-in user's contacts in step with the service: a timer tick or fetchContacts()
 * requests the list, the reply handler hands the body to applyReply(), and merge() updates the
 * existing Contact objects in place, adding and releasing as ids come and go. The model and its
 * two views show those same objects, so when the list gains or loses a contact the model is
 * refilled before the deferred deletion can run. Accepting or deleting leaves the list alone and
 * fetches it again on success.
 */
#include "ContactManager.h"

#include "Contact.h"
#include "ContactModel.h"
#include "ContactModelFilterName.h"
#include "ContactModelFilterParticipant.h"
#include "Controller.h"
#include "Logger.h"
#include "ServerClient.h"
#include "SessionManager.h"
#include "SettingsManager.h"
#include "User.h"

#include <QJsonDocument>
#include <QNetworkReply>

namespace {
const QString kNotFound = QStringLiteral("User not found");
const QString kRequestFailed = QStringLiteral("Your contact request could not be sent");

// Zero when no HTTP answer arrived: the missing attribute is an invalid QVariant, which toInt()
// turns into 0.
int httpStatus(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}
} // namespace

ContactManager::ContactManager(QObject *parent)
    : Manager(parent)
    , m_model(new ContactModel(this))
    , m_nameView(new ContactModelFilterName(this))
    , m_participantView(new ContactModelFilterParticipant(this))
{
    m_nameView->setSourceModel(m_model);
    m_participantView->setSourceModel(m_model);
}

void ContactManager::log(const QString &line) const
{
    if (Logger *logger = Logger::instance())
        logger->setConsole(QStringLiteral("ContactManager - ") + line);
}

void ContactManager::timerEvent(QTimerEvent *)
{
    if (!user())
        return;
    bool gaveUp = false;
    if (!m_fetch.readyForPoll(&gaveUp))
        return;
    if (gaveUp)
        log(QStringLiteral("The contact list request got no answer; asking again"));
    fetchContacts();
}

void ContactManager::setUser(User *user)
{
    const QString userId = user ? user->id() : QString();
    // The same id arriving in another User object keeps the list; signing out or a different id
    // drops it, so one user's contacts are not merged with another's.
    if (!user || userId != m_userId)
        clearContacts();
    m_userId = userId;
    Manager::setUser(user);
}

void ContactManager::fetchContacts()
{
    if (!user())
        return;
    // The fetch under way may have been answered before the change that prompted this call, so one
    // more is noted here and started by the reply handler.
    if (m_fetch.busy()) {
        m_fetch.requestAgain();
        return;
    }
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Get, QStringLiteral("/me/contacts"),
                                                             QJsonObject(), true);
    if (!reply)
        return;
    m_fetch.started(reply);
    connect(reply, &QNetworkReply::finished, this, &ContactManager::fetchContactsReplyHandler);
}

void ContactManager::fetchContactsReplyHandler()
{
    QNetworkReply *reply = ServerClient::finishedReply(sender());
    if (!m_fetch.finished(reply))
        return;
    if (reply->error() != QNetworkReply::NoError) {
        // A failed fetch leaves the contacts, the views and m_mergedBody as they were.
        log(QStringLiteral("Failed to fetch contacts: %1").arg(reply->errorString()));
    } else {
        if (!applyReply(reply->readAll()))
            log(QStringLiteral("Failed to fetch contacts: the reply is not a list"));
    }
    if (m_fetch.takeAgain())
        fetchContacts();
}

bool ContactManager::applyReply(const QByteArray &body)
{
    // The same bytes as the reply last merged would change nothing but repeat each contact's
    // userUpdated(): that is done without parsing and comparing the whole list again.
    if (!m_mergedBody.isNull() && body == m_mergedBody) {
        for (Contact *contact : qAsConst(m_contacts))
            emit contact->userUpdated();
        return true;
    }
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Only a list is a contact list: anything else is a failed fetch, not an empty one.
    if (!document.isArray())
        return false;
    merge(document.array());
    // Set after merge(), which clears it first. Null means nothing is remembered: an empty body
    // compares equal to a null one, so without the isNull() test above it would pass for a list
    // already merged.
    m_mergedBody = body;
    return true;
}

// Works in two passes. The first indexes the records by id and creates contacts for unknown ids;
// the second updates each held contact, or marks it for release when its id is absent. A known
// contact whose only record is skipped for a bad id therefore counts as absent.
void ContactManager::merge(const QJsonArray &records)
{
    m_mergedBody.clear();
    QHash<QString, QJsonObject> byId;
    byId.reserve(records.size());
    QList<QPair<Contact *, QString>> added;
    for (const QJsonValue &value : records) {
        const QJsonObject record = value.toObject();
        const QJsonValue idValue = record.value(QLatin1String("id"));
        const QString id = idValue.toString();
        if (!idValue.isString() || id.isEmpty())
            continue;
        // The last record of an id wins: with "7" offline and then "7" online in one reply, a
        // single contact is created and its first update already says online.
        byId.insert(id, record);
        if (m_byId.contains(id))
            continue;
        auto *contact = new Contact(this);
        // Not through handleContactPresenceChanged(): sender() searches the manager's incoming
        // connections, one per contact, so a reply that changed many presences took quadratic time.
        connect(contact, &Contact::presenceUpdated, this, [this, contact] { presenceChanged(contact); });
        m_byId.insert(id, contact);
        m_contacts.append(contact);
        added.append({contact, id});
    }
    // A new contact starts from the last element with its id, so a duplicate in the same reply
    // is not taken for a presence change.
    for (const auto &entry : qAsConst(added))
        entry.first->update(byId.value(entry.second));

    // New contacts go through this loop too, but with the record they have already applied, so
    // their update returns NoChange.
    m_merging = true;
    m_resort = false;
    QList<Contact *> kept;
    QList<Contact *> removed;
    kept.reserve(m_contacts.size());
    for (Contact *contact : qAsConst(m_contacts)) {
        const auto record = byId.constFind(contact->id());
        if (record == byId.constEnd()) {
            removed.append(contact);
            continue;
        }
        // A new name moves the contact within its group.
        if (contact->update(*record) & Contact::UserChange)
            m_resort = true;
        kept.append(contact);
    }
    m_merging = false;
    m_contacts = kept;
    for (Contact *contact : qAsConst(removed))
        release(contact);

    if (!added.isEmpty() || !removed.isEmpty()) {
        // All before control returns to the event loop, so no view ever refers to a released
        // contact. The reset re-filters and re-sorts both views.
        m_model->clear();
        m_model->append(m_contacts);
        emit contactsChanged();
        emit contactsWithoutSessionParticipantsChanged();
    } else if (m_resort) {
        // Names or presences changed but the rows are the same, so re-sorting is enough and the
        // model is not reset.
        invalidateViews();
    }
    m_resort = false;
}

// Cuts a contact loose from the id index, this manager's connections and the session queue.
// Deletion waits for the event loop, so pointers still in the model or in a caller's list stay
// valid until the caller has finished; both callers clear the model only after releasing.
void ContactManager::release(Contact *contact)
{
    m_byId.remove(contact->id());
    disconnect(contact, nullptr, this, nullptr);
    Controller *owner = controller();
    if (SessionManager *session = owner ? owner->sessionManager() : nullptr)
        session->removeFromQueue(contact);
    contact->deleteLater();
}

void ContactManager::clearContacts()
{
    // Done before the empty check: a request can be under way, or the body of an empty list
    // remembered, while there are no contacts.
    m_fetch.abandon();
    m_mergedBody.clear();
    if (m_contacts.isEmpty())
        return;
    const QList<Contact *> contacts = m_contacts;
    m_contacts.clear();
    for (Contact *contact : contacts)
        release(contact);
    m_model->clear();
    emit contactsChanged();
    emit contactsWithoutSessionParticipantsChanged();
}

void ContactManager::invalidateViews()
{
    m_nameView->invalidate();
    m_participantView->invalidate();
}

Contact *ContactManager::contactWithId(const QString &id) const
{
    return m_byId.value(id, nullptr);
}

Contact *ContactManager::contactWithUserId(const QString &userId) const
{
    // A user object without a text id gives its contact an empty userId(), which an empty search
    // would otherwise match.
    if (userId.isEmpty())
        return nullptr;
    for (Contact *contact : m_contacts) {
        if (contact->userId() == userId)
            return contact;
    }
    return nullptr;
}

void ContactManager::sendContactRequest(const QString &email)
{
    if (!user())
        return;
    QNetworkReply *reply = ServerClient::instance()->request(
        ServerClient::Post, QStringLiteral("/me/invites"), {{QStringLiteral("email"), email}}, true);
    if (!reply)
        return;
    // The tag lets the handler tell with current() whether the reply still belongs to this
    // sign-in.
    m_fetch.tag(reply);
    connect(reply, &QNetworkReply::finished, this, &ContactManager::sendContactRequestReplyHandler);
}

void ContactManager::sendContactRequestReplyHandler()
{
    QNetworkReply *reply = ServerClient::finishedReply(sender());
    if (!reply || !m_fetch.current(reply))
        return;
    if (reply->error() == QNetworkReply::NoError)
        return;
    const int status = httpStatus(reply);
    log(QStringLiteral("Contact request failed (status %1): %2").arg(status).arg(reply->errorString()));
    // A 404 reports kNotFound; other failures, such as 500 or the 0 of a request without an HTTP
    // answer, report kRequestFailed.
    emit contactRequestFailed(status == 404 ? kNotFound : kRequestFailed);
}

void ContactManager::acceptContactRequest(const QString &id)
{
    const QString path = ServerClient::idPath(QStringLiteral("/me/invites/%1/accept"), id);
    if (!user() || path.isEmpty()) {
        log(QStringLiteral("Not accepting a contact request without an id"));
        return;
    }
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Post, path, QJsonObject(), true);
    if (!reply)
        return;
    m_fetch.tag(reply);
    connect(reply, &QNetworkReply::finished, this, &ContactManager::acceptContactRequestReplyHandler);
}

void ContactManager::acceptContactRequestReplyHandler()
{
    if (actionSucceeded(sender(), QStringLiteral("Failed to accept the contact request: %1")))
        fetchContacts();
}

void ContactManager::deleteContact(const QString &user_id)
{
    const QString path = ServerClient::idPath(QStringLiteral("/me/contacts/%1"), user_id);
    if (!user() || path.isEmpty()) {
        log(QStringLiteral("Not deleting a contact without a user id"));
        return;
    }
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Delete, path, QJsonObject(), true);
    if (!reply)
        return;
    m_fetch.tag(reply);
    connect(reply, &QNetworkReply::finished, this, &ContactManager::deleteContactRequestReplyHandler);
    // The queue lets go of the contact at once, not after the service's answer.
    emit contactDeleted(user_id);
}

void ContactManager::deleteContactRequestReplyHandler()
{
    // Until a fetched list lacks it, the contact stays in the model.
    if (actionSucceeded(sender(), QStringLiteral("Failed to delete the contact: %1")))
        fetchContacts();
}

bool ContactManager::actionSucceeded(QObject *sender, const QString &failure)
{
    QNetworkReply *reply = ServerClient::finishedReply(sender);
    if (!reply || !m_fetch.current(reply))
        return false;
    if (reply->error() != QNetworkReply::NoError) {
        log(failure.arg(reply->errorString()));
        return false;
    }
    return true;
}

void ContactManager::filterBy(const QString &string)
{
    m_nameView->setSearchString(string);
    emit contactsChanged();
}

void ContactManager::participantsModelChanged()
{
    Controller *owner = controller();
    SessionManager *session = owner ? owner->sessionManager() : nullptr;
    // No session gives an empty list, with which the view shows nobody.
    m_participantView->setParticipants(session ? session->participants() : QList<Participant *>());
}

void ContactManager::handleContactPresenceChanged()
{
    // sender() is null when the slot is called directly; presenceChanged() ignores that.
    presenceChanged(qobject_cast<Contact *>(sender()));
}

void ContactManager::presenceChanged(Contact *contact)
{
    if (!contact)
        return;
    // A merge re-sorts once at its end rather than once per changed contact.
    if (m_merging)
        m_resort = true;
    else
        invalidateViews();

    Controller *owner = controller();
    SettingsManager *settings = owner ? owner->settingsManager() : nullptr;
    // Turning the setting off silences both the desktop notification and contactPresenceChanged(),
    // but the re-sort above has already been done or noted. Without a settings manager it counts
    // as on.
    if (settings && !settings->notificateUserPresence())
        return;
    // The two-argument arg() fills both places in one pass, so a name containing "%2" is shown as
    // it is.
    if (owner)
        owner->postNotification(QStringLiteral("Tallowmere"),
                                QStringLiteral("%1 is %2").arg(contact->name(), contact->presence()));
    emit contactPresenceChanged(contact->presence());
}
