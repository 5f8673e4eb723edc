/*
 * Runs a Python service as a child process, learns its ports and CA file from one JSON line on its
 * standard output, and then steers it over HTTP on its control port. Both ways of starting go
 * through launch(), which fills the port and CA members that the URL, environment and control code
 * read, so those are useful only after a successful launch. The account, route, frame and channel
 * methods build a JSON body, pass it to control() and at most pick a value out of the reply. A
 * failed call reaches their callers as an empty string, array or object, or as 0.
 */
#include "StandInService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTimer>

StandInService::StandInService(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
    // Only the error channel is forwarded to the test's own stderr; standard output has to stay
    // readable here because launch() waits for the ready line on it.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

StandInService::~StandInService()
{
    stop();
}

bool StandInService::start(const QStringList &extraArguments)
{
    m_extraArguments = extraArguments;
    // Zero for both ports leaves the choice to the service; launch() stores the numbers it
    // reports.
    return launch(0, 0);
}

void StandInService::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    // Waiting reaps the process, so that startAgain() finds it in the NotRunning state it insists
    // on.
    m_process.waitForFinished(5000);
}

bool StandInService::startAgain()
{
    // stop() and kill() leave the port members set, which is what makes a restart on the same
    // ports possible. They are 0 before the first launch and after one whose ready line lacked
    // them.
    if (m_port <= 0 || m_controlPort <= 0 || m_process.state() != QProcess::NotRunning)
        return false;
    // launch() overwrites both members with what the service reports, so the old values are copied
    // first to check that it really got the same ports back.
    const int port = m_port;
    const int controlPort = m_controlPort;
    return launch(port, controlPort) && m_port == port && m_controlPort == controlPort;
}

bool StandInService::launch(int port, int controlPort)
{
    const QString stateDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/tallowmere-service");
    QDir().mkpath(stateDir);
    QStringList arguments{QStringLiteral(TALLOWMERE_SOURCE_DIR "/service/tallowmere_service.py"),
                          QStringLiteral("--port"), QString::number(port),
                          QStringLiteral("--control-port"), QString::number(controlPort),
                          QStringLiteral("--state-dir"), stateDir};
    // The caller's arguments come after the fixed ones, in the order given.
    arguments += m_extraArguments;
    // Debian's interpreter: it is the one with the service's libraries.
    m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!m_process.waitForStarted(5000))
        return false;

    QElapsedTimer clock;
    clock.start();
    // waitForReadyRead() returns false both on a timeout and when the process has ended, so the
    // state tells the two apart: a slow start keeps waiting, an early exit fails at once. The 20 s
    // limit is checked between waits, so it can be overrun by about 500 ms.
    while (!m_process.canReadLine() && clock.elapsed() < 20000) {
        if (!m_process.waitForReadyRead(500) && m_process.state() != QProcess::Running)
            return false;
    }
    // If the time ran out or the line is not a JSON object, this gives an empty object; the ports
    // then become 0 and the CA path empty, and the last line returns false.
    const QJsonObject ready = QJsonDocument::fromJson(m_process.readLine()).object();
    m_port = ready.value(QStringLiteral("port")).toInt();
    m_controlPort = ready.value(QStringLiteral("control_port")).toInt();
    m_caFile = ready.value(QStringLiteral("ca")).toString();
    return m_port > 0 && m_controlPort > 0 && !m_caFile.isEmpty();
}

void StandInService::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // A polite request first, so the service can shut down by itself; only after 3 s without an
    // exit is it killed. The destructor comes through here too.
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QString StandInService::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

void StandInService::configureClient() const
{
    // This changes the environment of the whole test process, so child processes started later
    // with the inherited environment see it as well.
    qputenv("TALLOWMERE_SERVICE_URL", baseUrl().toUtf8());
    qputenv("TALLOWMERE_SERVICE_CA", QFile::encodeName(m_caFile));
}

QJsonValue StandInService::control(const QByteArray &verb, const QString &path, const QJsonObject &body)
{
    // Plain HTTP on the control port, unlike the https of baseUrl(). The path is filled in last,
    // so a percent sequence in it is not taken for a placeholder.
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_controlPort).arg(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The body goes out with every verb; a GET or DELETE without one sends "{}".
    QNetworkReply *reply = m_network->sendCustomRequest(request, verb,
                                                        QJsonDocument(body).toJson(QJsonDocument::Compact));
    // A local event loop makes the call synchronous. Other events of this thread are still handled
    // meanwhile, so slots and timers of the test can run before control() returns. The timer is
    // tied to the loop and goes away with it when the reply comes first.
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    QJsonValue result;
    // After the 10 s timeout the reply is not finished, although its error may still read NoError,
    // so both conditions are needed.
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError) {
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        // A successful reply that is not JSON yields an empty object, not null; null is left to
        // mean that the request failed.
        result = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    } else {
        qWarning("StandInService: control %s %s failed: %s", verb.constData(), qPrintable(path),
                 qPrintable(reply->errorString()));
    }
    reply->deleteLater();
    return result;
}

QString StandInService::createUser(const QString &name, const QString &email, const QString &password,
                                   const QString &chosenId)
{
    QJsonObject body{{QStringLiteral("name"), name}, {QStringLiteral("email"), email},
                     {QStringLiteral("password"), password}};
    // An empty id is left out of the body altogether, not sent as an empty string.
    if (!chosenId.isEmpty())
        body.insert(QStringLiteral("id"), chosenId);
    return control("POST", QStringLiteral("/control/users"), body).toObject().value(QStringLiteral("id")).toString();
}

QString StandInService::tokenFor(const QString &userId)
{
    return control("POST", QStringLiteral("/control/tokens"), {{QStringLiteral("user_id"), userId}})
        .toObject().value(QStringLiteral("access")).toString();
}

QString StandInService::makeContacts(const QString &a, const QString &b, const QString &chosenId)
{
    QJsonObject body{{QStringLiteral("a"), a}, {QStringLiteral("b"), b}};
    if (!chosenId.isEmpty())
        body.insert(QStringLiteral("id"), chosenId);
    return control("POST", QStringLiteral("/control/contacts"), body).toObject().value(QStringLiteral("id")).toString();
}

QJsonObject StandInService::notify(const QString &userId, const QJsonObject &notification)
{
    return control("POST", QStringLiteral("/control/notifications"),
                   {{QStringLiteral("user_id"), userId}, {QStringLiteral("notification"), notification}})
        .toObject();
}

QJsonArray StandInService::requests()
{
    return control("GET", QStringLiteral("/control/requests")).toArray();
}

void StandInService::clearRequests()
{
    control("DELETE", QStringLiteral("/control/requests"));
}

QJsonArray StandInService::requestsTo(const QString &path)
{
    QJsonArray matching;
    const QJsonArray all = requests();
    // The whole log is fetched and filtered here, so matches keep the order of the log.
    for (const QJsonValue &entry : all) {
        if (entry.toObject().value(QStringLiteral("path")).toString() == path)
            matching.append(entry);
    }
    return matching;
}

QJsonArray StandInService::frames()
{
    return control("GET", QStringLiteral("/control/frames")).toArray();
}

void StandInService::clearFrames()
{
    control("DELETE", QStringLiteral("/control/frames"));
}

void StandInService::addRoute(const QJsonObject &rule)
{
    control("POST", QStringLiteral("/control/route"), rule);
}

void StandInService::clearRoutes()
{
    control("DELETE", QStringLiteral("/control/route"));
}

void StandInService::rewriteJoin(const QString &userId, const QJsonObject &replace)
{
    control("POST", QStringLiteral("/control/join_rewrite"),
            QJsonObject{{QStringLiteral("user_id"), userId}, {QStringLiteral("replace"), replace}});
}

int StandInService::sendFrame(const QString &text, const QString &userId)
{
    QJsonObject body{{QStringLiteral("text"), text}};
    if (!userId.isEmpty())
        body.insert(QStringLiteral("user_id"), userId);
    // A failed call gives 0 too, the same as a frame that reached nobody; the warning from
    // control() is what tells them apart.
    return control("POST", QStringLiteral("/control/frame"), body).toObject().value(QStringLiteral("sent")).toInt();
}

int StandInService::closeChannels(int code, const QString &userId)
{
    QJsonObject body{{QStringLiteral("code"), code}};
    if (!userId.isEmpty())
        body.insert(QStringLiteral("user_id"), userId);
    return control("POST", QStringLiteral("/control/close"), body).toObject().value(QStringLiteral("closed")).toInt();
}

int StandInService::dropChannels(const QString &userId)
{
    QJsonObject body;
    if (!userId.isEmpty())
        body.insert(QStringLiteral("user_id"), userId);
    return control("POST", QStringLiteral("/control/drop"), body).toObject().value(QStringLiteral("dropped")).toInt();
}

void StandInService::setListening(bool listening)
{
    control("POST", QStringLiteral("/control/listening"), {{QStringLiteral("listening"), listening}});
}

QJsonObject StandInService::state()
{
    return control("GET", QStringLiteral("/control/state")).toObject();
}

QByteArray StandInService::body(const QJsonObject &entry)
{
    // Logged bodies are base64 text inside the JSON, which lets arbitrary bytes come through
    // unchanged.
    return QByteArray::fromBase64(entry.value(QStringLiteral("body")).toString().toLatin1());
}

QByteArray StandInService::header(const QJsonObject &entry, const QByteArray &name)
{
    // Headers are a list of [name, value] pairs, so a name may occur more than once; the first
    // match wins. A missing header and one with an empty value both give an empty result, which is
    // when hasHeader() is needed.
    const QJsonArray headers = entry.value(QStringLiteral("headers")).toArray();
    for (const QJsonValue &pair : headers) {
        const QJsonArray kv = pair.toArray();
        // HTTP header names ignore case. An entry that is not a pair reads as an empty name and
        // simply does not match.
        if (kv.at(0).toString().toLatin1().compare(name, Qt::CaseInsensitive) == 0)
            return kv.at(1).toString().toUtf8();
    }
    return QByteArray();
}

bool StandInService::hasHeader(const QJsonObject &entry, const QByteArray &name)
{
    const QJsonArray headers = entry.value(QStringLiteral("headers")).toArray();
    for (const QJsonValue &pair : headers) {
        if (pair.toArray().at(0).toString().toLatin1().compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}
