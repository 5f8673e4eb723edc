// Sharing a screen with a peer through the session: the local participant's provider captures the
// chosen screen of a real two-screen X server (1280x800 and 2560x1440, each in a colour of its
// own), the session manager hands the frames to the peer's send queue, and the peer's video
// sender puts them on the session's real video socket (loopback). The peer's side reassembles
// and decodes what arrives.
#include "LoopbackSession.h"
#include "Participant.h"
#include "SessionManager.h"
#include "User.h"
#include "VideoEncoder.h"
#include "VideoFrameAssembler.h"
#include "VideoProvider.h"
#include "VideoScreen.h"
#include "XScreenColours.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTest>
#include <QUdpSocket>

class TestScreenShare : public QObject
{
    Q_OBJECT

private:
    LoopbackSession m_session;
    User m_me;
    // The peer's three sockets; its participant comes from a "participant_joined" event naming them.
    QUdpSocket m_peer[3];

private slots:
    void initTestCase()
    {
        QVERIFY(XScreenColours::paint(XScreenColours::twoColours()));
        QString why;
        QVERIFY2(m_session.start(&why), qPrintable(why));
        m_me.setId(QStringLiteral("me"));
        m_me.setName(QStringLiteral("me"));
        m_session.sessionManager()->setUser(&m_me);
        SessionManager *session = m_session.sessionManager();
        session->setActiveSession(true);
        for (QUdpSocket &socket : m_peer)
            QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
        const auto port = [this](int i) { return int(m_peer[i].localPort()); };
        session->eventReceived(QStringLiteral("participant_joined"),
                               QJsonObject{{QStringLiteral("user_id"), QStringLiteral("peer")},
                                           {QStringLiteral("user_name"), QStringLiteral("peer")},
                                           {QStringLiteral("version"), QStringLiteral("3.8.0")},
                                           {QStringLiteral("stereo"), false},
                                           {QStringLiteral("local_address"), QStringLiteral("127.0.0.1")},
                                           {QStringLiteral("local_port"), port(0)},
                                           {QStringLiteral("local_video_port"), port(1)},
                                           {QStringLiteral("local_control_port"), port(2)},
                                           {QStringLiteral("public_address"), QStringLiteral("127.0.0.1")},
                                           {QStringLiteral("public_port"), port(0)},
                                           {QStringLiteral("public_video_port"), port(1)},
                                           {QStringLiteral("public_control_port"), port(2)}});
        QCOMPARE(session->participants().size(), 1);
    }

    void cleanupTestCase()
    {
        SessionManager *session = m_session.sessionManager();
        session->eventReceived(QStringLiteral("participant_left"),
                               QJsonObject{{QStringLiteral("user_id"), QStringLiteral("peer")}});
        session->setActiveSession(false);
        session->setUser(nullptr);
    }

    void sharesTheChosenScreen_data()
    {
        QTest::addColumn<QSize>("screenSize");
        QTest::addColumn<QSize>("frameSize");
        QTest::addColumn<int>("colour");
        QTest::newRow("second screen, scaled") << QSize(2560, 1440) << QSize(1920, 1080) << 1;
        QTest::newRow("first screen, native") << QSize(1280, 800) << QSize(1280, 800) << 0;
    }

    void sharesTheChosenScreen()
    {
        QFETCH(QSize, screenSize);
        QFETCH(QSize, frameSize);
        QFETCH(int, colour);
        SessionManager *session = m_session.sessionManager();
        VideoProvider *local = session->self()->videoProvider();
        // The session's start listed the screens; pick the one of this size.
        int index = -1;
        const QList<VideoScreen *> screens = local->screenList();
        for (int i = 0; i < screens.size(); ++i) {
            if (screens.at(i)->size() == screenSize)
                index = i;
        }
        QVERIFY(index >= 0);

        session->setVideoSource(VideoProvider::Screen);
        local->setScreenIndex(index);
        session->videoStart();
        QVERIFY(session->videoEnabled());

        VideoFrameAssembler assembler;
        VideoEncoder decoder;
        QList<QImage> pictures;
        QElapsedTimer clock;
        clock.start();
        char datagram[2048];
        while (pictures.size() < 5 && clock.elapsed() < 30000) {
            const int length = m_peer[1].hasPendingDatagrams()
                                   ? int(m_peer[1].readDatagram(datagram, sizeof datagram))
                                   : -1;
            if (length < 0) {
                QTest::qWait(2);
                continue;
            }
            if (assembler.add(datagram, length) != VideoFrameAssembler::Complete)
                continue;
            const int type = assembler.frameType() == VideoH264 ? VideoEncoder::H264 : VideoEncoder::Jpeg;
            const QImage picture = decoder.decode(assembler.frame(), type);
            // Frames of an earlier share may still be on their way; from the first of this one
            // on, every frame must be of this screen.
            if (!picture.isNull() && (!pictures.isEmpty() || picture.size() == frameSize))
                pictures.append(picture);
        }
        session->videoStop();

        QVERIFY2(pictures.size() >= 5, qPrintable(QString::number(pictures.size())));
        const QRgb expected = XScreenColours::twoColours().at(colour);
        for (const QImage &picture : qAsConst(pictures)) {
            QCOMPARE(picture.size(), frameSize);
            // The coding keeps a plain colour within a few steps.
            for (const QPoint &at : {QPoint(8, 8), picture.rect().center(), QPoint(picture.width() - 9, picture.height() - 9)})
                QVERIFY2(XScreenColours::near(picture.pixel(at), expected, 12),
                         qPrintable(QString::number(picture.pixel(at), 16)));
        }
    }
};

QTEST_MAIN(TestScreenShare)
#include "tst_screenshare.moc"
