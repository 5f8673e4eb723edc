// The contact model and its two views: the model's rows and roles, the name view's filter and
// order (a strict weak order for every presence), the participant view's filter, and the views
// following a merge that renames a contact. Every model runs under QAbstractItemModelTester.
#include "Contact.h"
#include "ContactManager.h"
#include "ContactModel.h"
#include "ContactModelFilterName.h"
#include "ContactModelFilterParticipant.h"
#include "Participant.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {
// Builds one contact record as JSON. Without a user id, or with an empty one, it derives one from
// the record id, so "r1" gets user id "u-r1", which rolesAndRows relies on. The record id and the
// user id are separate values: merges keep the first steady, the participant filter goes by the
// second.
QJsonObject record(const QString &id, const QString &name, const QString &presence, const QString &userId = QString())
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("presence"), presence},
            {QStringLiteral("in_session"), false},
            {QStringLiteral("contact"), QJsonObject{{QStringLiteral("id"), userId.isEmpty() ? QStringLiteral("u-") + id : userId},
                                                    {QStringLiteral("name"), name},
                                                    {QStringLiteral("email"), name + QStringLiteral("@example.org")}}}};
}

// The names of a view's rows, top to bottom.
QStringList names(const QAbstractItemModel *view)
{
    QStringList result;
    // Rows are read through the view's own indexes, so for a proxy the result reflects its filter
    // and order, not those of the source model.
    for (int row = 0; row < view->rowCount(); ++row)
        result.append(view->index(row, 0).data(ContactModel::NameRole).toString());
    return result;
}
} // namespace

class TestContactModel : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before the others, so both settings are in place before a view
    // sorts anything.
    void initTestCase()
    {
        // The locale-aware name order is the system's; these tests pin it.
        qputenv("LC_ALL", "en_US.UTF-8");
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void rolesAndRows()
    {
        ContactModel model;
        // Attached while the model is still empty, so the inserts and the reset below are checked
        // as they happen; a broken model rule fails the running test.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        Contact ann;
        ann.update(record(QStringLiteral("r1"), QStringLiteral("Ann"), QStringLiteral("online")));
        Contact bob;
        bob.update(record(QStringLiteral("r2"), QStringLiteral("Bob"), QStringLiteral("offline")));
        Contact carl;
        carl.update(record(QStringLiteral("r3"), QStringLiteral("Carl"), QStringLiteral("offline")));

        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        // An empty append must not announce an insertion: the range would run from row 0 to row
        // -1, which Qt's insert protocol does not allow.
        model.append({});
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(inserted.count(), 0);
        model.append({&ann, &bob, &carl});
        QCOMPARE(inserted.count(), 1);
        // The signal carries parent, first row and last row. Three contacts added in one call to
        // an empty model must arrive as a single range, 0 to 2.
        QCOMPARE(inserted.first().at(1).toInt(), 0);
        QCOMPARE(inserted.first().at(2).toInt(), 2);

        const QModelIndex first = model.index(0, 0);
        QCOMPARE(first.data(ContactModel::IdRole).toString(), QStringLiteral("r1"));
        QCOMPARE(first.data(ContactModel::NameRole).toString(), QStringLiteral("Ann"));
        QCOMPARE(first.data(ContactModel::UserObjectRole).toJsonObject().value(QStringLiteral("id")).toString(), QStringLiteral("u-r1"));
        QCOMPARE(first.data(ContactModel::PresenceRole).toString(), QStringLiteral("online"));
        // The role hands out the very contact that was appended, compared here by address.
        QCOMPARE(first.data(ContactModel::ContactObjectRole).value<QObject *>(), &ann);
        // Probes one step below and one step above the roles used here; an unknown role must give
        // an invalid variant. The row check after it does the same for row 3, one past the last of
        // three.
        QVERIFY(!first.data(ContactModel::IdRole - 1).isValid());
        QVERIFY(!first.data(ContactModel::ContactObjectRole + 1).isValid());
        QVERIFY(!model.index(3, 0).data(ContactModel::NameRole).isValid());
        // Five roles are read above but only four have names. NameRole is the one left out: C++
        // can read it through data(), while QML, which goes by role names, cannot.
        QCOMPARE(model.roleNames().keys().size(), 4);
        QVERIFY(!model.roleNames().contains(ContactModel::NameRole));
        QCOMPARE(model.roleNames().value(ContactModel::ContactObjectRole), QByteArray("modelData"));

        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.clear();
        QCOMPARE(reset.count(), 1);
        QCOMPARE(model.rowCount(), 0);
    }

    void nameViewFilterAndOrder_data()
    {
        QTest::addColumn<QStringList>("contacts"); // "name:presence"
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("shown");
        const QStringList mixed{"Bob:online", "alice:offline", "Carl:online"};
        // By name alone alice would come first; she is last because presence is compared before
        // the name.
        QTest::newRow("online first, then by name") << mixed << "" << QStringList{"Bob", "Carl", "alice"};
        const QStringList search{"Ann:online", "Joanna:online", "Bob:online"};
        // "AN" is found at the start of "Ann" and inside "Joanna", so the match ignores case and
        // is not tied to the beginning of the name.
        QTest::newRow("search in any case") << search << "AN" << QStringList{"Ann", "Joanna"};
        QTest::newRow("search cleared") << search << "" << QStringList{"Ann", "Bob", "Joanna"};
        // By plain code points "é" comes after "Z", so this row passes only if names are compared
        // by the locale's rules.
        QTest::newRow("locale order") << QStringList{"Zoe:offline", "émile:offline"} << "" << QStringList{"émile", "Zoe"};
        // Any other presence sorts after both groups, not by name among them.
        QTest::newRow("other presences last")
            << QStringList{"Amy:undefined", "Zed:offline", "Bea:online", "Abe:away"} << ""
            << QStringList{"Bea", "Zed", "Abe", "Amy"};
    }

    void nameViewFilterAndOrder()
    {
        QFETCH(QStringList, contacts);
        QFETCH(QString, search);
        QFETCH(QStringList, shown);
        ContactModel model;
        ContactModelFilterName view;
        // The tester is attached before the source model is set, so it also watches the view
        // through that change.
        QAbstractItemModelTester tester(&view, QAbstractItemModelTester::FailureReportingMode::QtTest);
        view.setSourceModel(&model);
        QList<Contact *> list;
        for (const QString &entry : contacts) {
            // The parent matters only when the comparison below fails: QCOMPARE then returns
            // early, skips qDeleteAll, and the contacts are left to the test object.
            auto *contact = new Contact(this);
            // "Bob:online" splits into the name "Bob" and the presence "online"; the whole entry
            // serves as the record id, which keeps ids distinct within a row of data.
            contact->update(record(entry, entry.section(QLatin1Char(':'), 0, 0), entry.section(QLatin1Char(':'), 1)));
            list.append(contact);
        }
        model.append(list);
        // Another search is set first so that the rows with an empty search make a real change
        // from "x" to "", and not a call that may have nothing to do.
        view.setSearchString(QStringLiteral("x"));
        view.setSearchString(search);
        QCOMPARE(names(&view), shown);
        qDeleteAll(list);
    }

    // The order must be a strict weak order over every presence, or the sort's result depends on
    // the order of its input (and may read out of bounds).
    void nameOrderIsStrictWeak()
    {
        // The empty string stands for a contact without a presence. Five presences with four names
        // give 20 items, so the loops below try 8000 triples.
        const QStringList presences{QStringLiteral("online"), QStringLiteral("offline"), QStringLiteral("undefined"),
                                    QStringLiteral("away"), QString()};
        // "ann" and "Ann" differ only in case, which tests how the order treats names that are
        // nearly equal.
        const QStringList namesToUse{QStringLiteral("ann"), QStringLiteral("Bob"), QStringLiteral("carl"), QStringLiteral("Ann")};
        QList<QPair<QString, QString>> items;
        for (const QString &presence : presences) {
            for (const QString &name : namesToUse)
                items.append({presence, name});
        }
        auto less = [](const QPair<QString, QString> &a, const QPair<QString, QString> &b) {
            return ContactModelFilterName::contactLessThan(a.first, a.second, b.first, b.second);
        };
        // Two items are equivalent when neither sorts before the other; they need not be equal.
        auto equivalent = [&](const QPair<QString, QString> &a, const QPair<QString, QString> &b) {
            return !less(a, b) && !less(b, a);
        };
        for (const auto &a : items) {
            // No item may sort before itself. The checks below add that two items never each
            // precede the other, and that "before" carries over from a to b to c.
            QVERIFY2(!less(a, a), qPrintable(a.first + a.second));
            for (const auto &b : items) {
                if (less(a, b))
                    QVERIFY(!less(b, a));
                for (const auto &c : items) {
                    if (less(a, b) && less(b, c))
                        QVERIFY2(less(a, c), qPrintable(a.first + "/" + a.second + " " + b.first + "/" + b.second + " " + c.first + "/" + c.second));
                    // Equivalence must carry over too. If an "away" item were equivalent to
                    // everything, it would tie with both online "ann" and online "Bob" although
                    // those two are ordered, and this check would fail.
                    if (equivalent(a, b) && equivalent(b, c))
                        QVERIFY(equivalent(a, c));
                }
            }
        }
    }

    void participantView_data()
    {
        QTest::addColumn<QStringList>("participants");
        QTest::addColumn<QStringList>("shown");
        // Contacts: Ann (u1, online), Bob (u2, offline), Cleo (u3, online), Dan (u4, online).
        QTest::newRow("no participants") << QStringList{} << QStringList{};
        // User u3 is Cleo, so she drops out. Bob is missing from each row of this table because he
        // is offline, whoever takes part.
        QTest::newRow("one participant") << QStringList{"u3"} << QStringList{"Ann", "Dan"};
        QTest::newRow("two participants") << QStringList{"u1", "u3"} << QStringList{"Dan"};
        // No contact has the user id u9, so nobody is taken out and all three online contacts
        // stay.
        QTest::newRow("a stranger") << QStringList{"u9"} << QStringList{"Ann", "Cleo", "Dan"};
    }

    void participantView()
    {
        QFETCH(QStringList, participants);
        QFETCH(QStringList, shown);
        ContactModel model;
        ContactModelFilterParticipant view;
        QAbstractItemModelTester tester(&view, QAbstractItemModelTester::FailureReportingMode::QtTest);
        view.setSourceModel(&model);
        Contact ann, bob, cleo, dan;
        ann.update(record(QStringLiteral("r1"), QStringLiteral("Ann"), QStringLiteral("online"), QStringLiteral("u1")));
        bob.update(record(QStringLiteral("r2"), QStringLiteral("Bob"), QStringLiteral("offline"), QStringLiteral("u2")));
        cleo.update(record(QStringLiteral("r3"), QStringLiteral("Cleo"), QStringLiteral("online"), QStringLiteral("u3")));
        dan.update(record(QStringLiteral("r4"), QStringLiteral("Dan"), QStringLiteral("online"), QStringLiteral("u4")));
        // Dan first in the list: the view keeps the list's order, not the names'.
        model.append({&dan, &ann, &bob, &cleo});

        QList<Participant *> list;
        for (const QString &id : participants) {
            auto *participant = new Participant;
            participant->setId(id);
            list.append(participant);
        }
        view.setParticipants(list);
        // Released participants leave the view's filter as it was.
        qDeleteAll(list);
        // Makes the view filter again now that the participants are deleted. It must therefore
        // work from ids it has kept; reading them through the old pointers would touch freed
        // memory.
        view.invalidate();
        QStringList expected = shown;
        // The table lists names alphabetically, but Dan was appended first. Where he is expected
        // he moves to the front, so {"Ann", "Dan"} becomes {"Dan", "Ann"}; without him the list
        // stays as it is.
        if (expected.removeAll(QStringLiteral("Dan")))
            expected.prepend(QStringLiteral("Dan"));
        QCOMPARE(names(&view), expected);
    }

    // A merge that renames a contact or changes presences moves rows in the name view; a merge that
    // drops one removes its row. Both views stay consistent under the model tester throughout.
    void viewsFollowMerges()
    {
        // The manager supplies the model and both views, and a tester on each stays attached
        // through all the merges below.
        ContactManager manager;
        QAbstractItemModelTester modelTester(manager.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester nameTester(manager.contacts(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester participantTester(manager.contactsWithoutSessionParticipants(),
                                                   QAbstractItemModelTester::FailureReportingMode::QtTest);
        manager.merge({record(QStringLiteral("r1"), QStringLiteral("Ann"), QStringLiteral("online")),
                       record(QStringLiteral("r2"), QStringLiteral("Bob"), QStringLiteral("online")),
                       record(QStringLiteral("r3"), QStringLiteral("Cleo"), QStringLiteral("offline"))});
        QCOMPARE(names(manager.contacts()), (QStringList{"Ann", "Bob", "Cleo"}));

        // The record id r1 stays while the name changes, so this is a rename and not a new
        // contact. Zara moves behind Bob but stays ahead of Cleo, who is offline.
        manager.merge({record(QStringLiteral("r1"), QStringLiteral("Zara"), QStringLiteral("online")),
                       record(QStringLiteral("r2"), QStringLiteral("Bob"), QStringLiteral("online")),
                       record(QStringLiteral("r3"), QStringLiteral("Cleo"), QStringLiteral("offline"))});
        QCOMPARE(names(manager.contacts()), (QStringList{"Bob", "Zara", "Cleo"}));

        // Two presences change in one merge: Cleo joins Bob in the online group and Zara drops
        // behind both.
        manager.merge({record(QStringLiteral("r1"), QStringLiteral("Zara"), QStringLiteral("offline")),
                       record(QStringLiteral("r2"), QStringLiteral("Bob"), QStringLiteral("online")),
                       record(QStringLiteral("r3"), QStringLiteral("Cleo"), QStringLiteral("online"))});
        QCOMPARE(names(manager.contacts()), (QStringList{"Bob", "Cleo", "Zara"}));

        // A merge takes the whole list, not a set of changes: r1 and r2 are absent from it, so
        // their rows go. By the same rule the empty merge below removes the last one.
        manager.merge({record(QStringLiteral("r3"), QStringLiteral("Cleo"), QStringLiteral("online"))});
        QCOMPARE(names(manager.contacts()), (QStringList{"Cleo"}));
        manager.merge({});
        QCOMPARE(manager.contacts()->rowCount(), 0);
    }
};

// The guiless main creates only a core application, so these tests need no display.
QTEST_GUILESS_MAIN(TestContactModel)
#include "tst_contactmodel.moc"
