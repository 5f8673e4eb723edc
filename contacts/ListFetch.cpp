/*
 * Tracks one list request at a time in a slot, together with a generation number that replies
 * carry as a property. A new reply enters through started(), and its handler calls finished() to
 * empty the slot.
 */
#include "ListFetch.h"

#include <QNetworkReply>
#include <QVariant>

namespace {
const char *const kGeneration = "tallowmereGeneration";
}

bool ListFetch::readyForPoll(bool *gaveUp)
{
    if (gaveUp)
        *gaveUp = false;
    if (!m_reply)
        return true;
    if (m_started.elapsed() < kStaleMs)
        return false;
    // Forget it before aborting: abort() finishes the reply at once, and its handler must see a
    // reply that is no longer the current one.
    QNetworkReply *hung = m_reply;
    m_reply = nullptr;
    hung->abort();
    if (gaveUp)
        *gaveUp = true;
    return true;
}

void ListFetch::started(QNetworkReply *reply)
{
    tag(reply);
    m_reply = reply;
    m_started.start();
}

bool ListFetch::finished(QNetworkReply *reply)
{
    // A poll given up in readyForPoll() still carries the current generation, so the slot
    // comparison is what turns it away.
    if (!reply || reply != m_reply || !current(reply))
        return false;
    m_reply = nullptr;
    return true;
}

void ListFetch::tag(QNetworkReply *reply) const
{
    if (reply)
        reply->setProperty(kGeneration, m_generation);
}

bool ListFetch::current(QNetworkReply *reply) const
{
    return reply && reply->property(kGeneration).toInt() == m_generation;
}

bool ListFetch::takeAgain()
{
    const bool again = m_again;
    m_again = false;
    return again;
}

void ListFetch::abandon()
{
    // Raised before the abort below, since that runs the reply's handler at once and current()
    // must already fail there.
    ++m_generation;
    m_again = false;
    QNetworkReply *pending = m_reply;
    m_reply = nullptr;
    if (pending)
        pending->abort();
}
