#pragma once

#include <QElapsedTimer>
#include <QPointer>

class QNetworkReply;

// The bookkeeping of a manager's polled list request: at most one is in flight, so a slow or hung
// service never piles requests up and replies apply in the order they were sent; one that hangs
// longer than kStaleMs is given up at the next poll. Every reply is tagged with the signed-in
// user's generation, so a reply meant for an earlier user is recognised and ignored.
class ListFetch
{
public:
    static constexpr qint64 kStaleMs = 30000;

    // Whether a poll may send now. A request that has hung too long is aborted first, and
    // *gaveUp tells so (for the caller's log).
    bool readyForPoll(bool *gaveUp = nullptr);
    bool busy() const { return !m_reply.isNull(); }

    // A new request took the fetch slot.
    void started(QNetworkReply *reply);
    // For the reply handler: true when reply is the request in the slot, which it then frees.
    bool finished(QNetworkReply *reply);

    // Marks a user action's request (accept, delete, mark as seen) with the current generation.
    void tag(QNetworkReply *reply) const;
    // Whether a tagged reply belongs to the current generation.
    bool current(QNetworkReply *reply) const;

    // A fetch asked for while one is in flight runs as soon as that one ends.
    void requestAgain() { m_again = true; }
    bool takeAgain();

    // The user changed: the request in flight is dropped, and older replies no longer count.
    void abandon();

private:
    QPointer<QNetworkReply> m_reply;
    QElapsedTimer m_started;
    int m_generation = 0;
    bool m_again = false;
};
