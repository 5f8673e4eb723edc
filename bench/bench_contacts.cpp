// The contact list's work on the GUI thread for one poll of a 2,000-contact list: parsing the
// reply, merging it into the contacts and re-sorting and re-filtering both views. Four cases: the
// first reply after sign-in (every contact new), a reply in which half the contacts changed
// presence (the views re-sort once), the same contacts listed in another order (parsed and
// compared, nothing changes), and a reply identical to the previous one.

#include "Contact.h"
#include "ContactManager.h"
#include "ContactModelFilterName.h"
#include "ContactModelFilterParticipant.h"
#include "Participant.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

namespace {
constexpr int kContacts = 2000;

// presenceShift picks which half of the contacts is online; reversed lists them last to first.
QByteArray reply(int presenceShift, bool reversed = false)
{
    static const char *const first[] = {"ann", "Bob", "émile", "Zoe", "carl", "Dana", "eve", "Íris"};
    QJsonArray list;
    for (int n = 0; n < kContacts; ++n) {
        const int i = reversed ? kContacts - 1 - n : n;
        const QString name = QStringLiteral("%1 %2").arg(QString::fromUtf8(first[i % 8]))
                                 .arg((i * 7919) % 10007);
        list.append(QJsonObject{
            {QStringLiteral("id"), QStringLiteral("relation-%1").arg(i)},
            {QStringLiteral("presence"), ((i + presenceShift) % 2) ? QStringLiteral("online") : QStringLiteral("offline")},
            {QStringLiteral("in_session"), i % 13 == 0},
            {QStringLiteral("contact"), QJsonObject{{QStringLiteral("id"), QStringLiteral("user-%1").arg(i)},
                                                    {QStringLiteral("name"), name},
                                                    {QStringLiteral("email"), QStringLiteral("u%1@example.org").arg(i)}}}});
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

void mergeBody(ContactManager &manager, const QByteArray &body)
{
    manager.applyReply(body);
}

// A session with one remote participant, so the participant view filters every row too.
void joinSession(ContactManager &manager, Participant &peer)
{
    peer.setId(QStringLiteral("user-3"));
    manager.contactsWithoutSessionParticipants()->setParticipants({&peer});
}

// Merges the two replies in turn, from a manager that merged the first one already; the rows
// of the participant view in the end.
int mergeInTurn(benchmark::State &state, const QByteArray &first, const QByteArray &second)
{
    const QByteArray bodies[2] = {first, second};
    ContactManager manager;
    Participant peer;
    joinSession(manager, peer);
    mergeBody(manager, bodies[0]);
    int next = 1;
    for (auto _ : state) {
        mergeBody(manager, bodies[next]);
        benchmark::DoNotOptimize(manager.contacts()->rowCount());
        next ^= 1;
    }
    return manager.contactsWithoutSessionParticipants()->rowCount();
}
} // namespace

static void BM_FirstReply(benchmark::State &state)
{
    const QByteArray body = reply(0);
    Participant peer;
    for (auto _ : state) {
        state.PauseTiming();
        auto *manager = new ContactManager;
        joinSession(*manager, peer);
        state.ResumeTiming();
        mergeBody(*manager, body);
        benchmark::DoNotOptimize(manager->contacts()->rowCount());
        state.PauseTiming();
        delete manager;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstReply)->Unit(benchmark::kMillisecond)->MinTime(2.0);

static void BM_HalfThePresencesChange(benchmark::State &state)
{
    state.counters["online_rows"] = double(mergeInTurn(state, reply(0), reply(1)));
}
BENCHMARK(BM_HalfThePresencesChange)->Unit(benchmark::kMillisecond)->MinTime(2.0);

static void BM_SameContactsNewOrder(benchmark::State &state)
{
    mergeInTurn(state, reply(0), reply(0, true));
}
BENCHMARK(BM_SameContactsNewOrder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

static void BM_UnchangedReply(benchmark::State &state)
{
    const QByteArray body = reply(0);
    mergeInTurn(state, body, body);
}
BENCHMARK(BM_UnchangedReply)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
