// Walks through the window as a new user would, against the stand-in service: signs up, signs in,
// opens the profile, and saves screenshots of the login, home and profile pages in the build tree
// (screenshots/*.png) for a look by eye.
#include "Controller.h"
#include "StandInService.h"

#include <QDir>
#include <QJsonObject>
#include <QPainter>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

class TestUiScreenshots : public QObject
{
    Q_OBJECT

private:
    StandInService m_service;
    Controller *m_controller = nullptr;
    QQuickView *m_view = nullptr;
    QString m_folder = QStringLiteral(TALLOWMERE_BINARY_DIR "/screenshots");

    QQuickItem *item(const char *name) const
    {
        return m_view->rootObject()->findChild<QQuickItem *>(QLatin1String(name));
    }

    void click(QQuickItem *target)
    {
        QVERIFY(target);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(m_view, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    void type(const char *field, const QString &text)
    {
        QQuickItem *target = item(field);
        QVERIFY2(target, field);
        click(target);
        for (const QChar c : text)
            QTest::keyClick(m_view, c.toLatin1());
        QCOMPARE(target->property("text").toString(), text);
    }

    // No page is moving: both stacks idle, the current page shown alone and fully opaque. On a
    // loaded machine a frame can take far longer than the animation's step, so the 200 ms
    // transitions may run for seconds: a fixed pause would photograph two pages at once.
    bool settled() const
    {
        for (const char *name : {"pageStack", "homeContentStack"}) {
            QQuickItem *stack = item(name);
            if (stack && stack->property("busy").toBool())
                return false;
        }
        QObject *current = currentPage();
        for (const char *name : {"loginPage", "homePage", "sessionPage"}) {
            QQuickItem *page = item(name);
            if (!page)
                continue;
            const bool shown = page == current;
            if (page->isVisible() != shown || (shown && page->opacity() < 1.0))
                return false;
        }
        return true;
    }

    void save(const QString &name)
    {
        QVERIFY2(QTest::qWaitFor([this] { return settled(); }, 15000), "a page transition did not end");
        // Pictures and fonts loaded meanwhile reach the next frame.
        QTest::qWait(100);
        const QImage image = m_view->grabWindow();
        QVERIFY(!image.isNull());
        const QString path = m_folder + QLatin1Char('/') + name;
        QVERIFY(image.save(path));
        qInfo("saved %s", qPrintable(path));
    }

    QObject *currentPage() const
    {
        QQuickItem *stack = item("pageStack");
        return stack ? qvariant_cast<QObject *>(stack->property("currentItem")) : nullptr;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
        QVERIFY(m_service.start());
        m_service.configureClient();
        QDir().mkpath(m_folder);

        // The window as the application builds it.
        m_controller = new Controller(QCoreApplication::instance());
        m_view = new QQuickView;
        m_controller->setQuickView(m_view);
        m_view->rootContext()->setContextProperty(QStringLiteral("controller"), m_controller);
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        m_view->setSource(QUrl(QStringLiteral("qrc:/qml/plugin.qml")));
        QCOMPARE(m_view->status(), QQuickView::Ready);
        m_view->resize(1152, 720);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view));
        m_view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_view));
        m_controller->editorReady();
    }

    void cleanupTestCase()
    {
        delete m_view;
        delete m_controller;
        m_service.stop();
    }

    void walkThrough()
    {
        QTRY_VERIFY(item("loginPage"));
        QCOMPARE(currentPage(), item("loginPage"));
        save(QStringLiteral("login.png"));

        // Sign up.
        click(item("bottomButton"));
        QTRY_COMPARE(item("loginPage")->property("state").toString(), QStringLiteral("signup"));
        type("signupName", QStringLiteral("Ann Lee"));
        type("signupEmail", QStringLiteral("ann.lee@example.org"));
        type("signupPassword", QStringLiteral("a long secret"));
        click(item("signupButton"));
        QTRY_COMPARE_WITH_TIMEOUT(item("signupMessage")->property("message").toString(),
                                  QStringLiteral("Check your email"), 10000);
        save(QStringLiteral("signup.png"));

        // Sign in with the new account.
        click(item("bottomButton"));
        QTRY_COMPARE(item("loginPage")->property("state").toString(), QStringLiteral("signin"));
        type("signinEmail", QStringLiteral("ann.lee@example.org"));
        type("signinPassword", QStringLiteral("a long secret"));
        QTest::keyClick(m_view, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item("homePage")), 10000);
        QVERIFY(item("signOutButton")->isVisible());
        save(QStringLiteral("home.png"));

        // A message over the home page, as the main view shows session news.
        emit m_controller->sessionManager()->invitationRejected(QStringLiteral("Bob is in another session"));
        QTest::qWait(300);
        save(QStringLiteral("message.png"));
        QTest::keyClick(m_view, Qt::Key_Escape);
        QTest::qWait(300);

        // An invitation, as the session manager announces it.
        emit m_controller->sessionManager()->invitationReceived(QJsonObject{
            {QStringLiteral("session_id"), QStringLiteral("screenshot")},
            {QStringLiteral("session_title"), QStringLiteral("Rehearsal")},
            {QStringLiteral("invited_by"), QJsonObject{{QStringLiteral("id"), QStringLiteral("nobody")},
                                                       {QStringLiteral("name"), QStringLiteral("Bob Marsh")}}}});
        QTest::qWait(300);
        save(QStringLiteral("invitation.png"));
        // Answered elsewhere: the main view closes it without rejecting.
        emit m_controller->sessionManager()->callAnswered();
        QTest::qWait(300);

        // The profile, with a picture of the user's own.
        User *user = m_controller->userManager()->user();
        QVERIFY(user);
        QImage picture(256, 256, QImage::Format_RGB32);
        picture.fill(QColor("#3d7ea6"));
        {
            QPainter painter(&picture);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor("#f2c6a0"));
            painter.drawEllipse(QRectF(88, 48, 80, 92));
            painter.setBrush(QColor("#22313f"));
            painter.drawEllipse(QRectF(48, 150, 160, 150));
        }
        const QString picturePath = QDir::home().filePath(QStringLiteral("ann.png"));
        QVERIFY(picture.save(picturePath));
        user->upload(QUrl::fromLocalFile(picturePath).toString());
        click(item("profileEntry"));
        QTRY_VERIFY(item("profile")->isVisible());
        QQuickItem *profilePicture = item("profilePicture");
        QTRY_VERIFY_WITH_TIMEOUT(profilePicture->property("pictureShown").toBool(), 10000);
        save(QStringLiteral("profile.png"));

        // And out again.
        click(item("signOutButton"));
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item("loginPage")), 10000);
    }

    // The widgets of the kit in one picture, and a confirmation dialog over the home page.
    void kit()
    {
        QQuickView gallery;
        gallery.rootContext()->setContextProperty(QStringLiteral("controller"), m_controller);
        gallery.setSource(QUrl::fromLocalFile(QStringLiteral(TALLOWMERE_SOURCE_DIR "/tests/qml/KitGallery.qml")));
        QCOMPARE(gallery.status(), QQuickView::Ready);
        gallery.show();
        QVERIFY(QTest::qWaitForWindowExposed(&gallery));
        QTest::qWait(700);
        const QString path = m_folder + QStringLiteral("/kit.png");
        QVERIFY(gallery.grabWindow().save(path));
        qInfo("saved %s", qPrintable(path));
    }
};

QTEST_MAIN(TestUiScreenshots)

#include "tst_uiscreenshots.moc"
