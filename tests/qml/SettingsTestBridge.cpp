/*
 * Gives QML tests a live JACK server with a probe client on it, plus helpers for sound files, the
 * recorder and the desktop. start() has to succeed first, because listen() and playInto() use the
 * probe without checking for it, while the port queries just return empty lists. Wiring goes
 * through ports() and connections(), so a test connects a port and then measures what arrives or
 * plays a sine into it. The file helpers work in the Recordings folder, which can be covered by a
 * small file system to make space run out. The recorder helpers reach the running Controller
 * through its instance.
 */
#include "SettingsTestBridge.h"

#include "FileManager.h"
#include "FileManagerStandIn.h"
#include "JackServer.h"
#include "JackTestClient.h"
#include "Controller.h"
#include "RecordingManager.h"
#include "TinyFileSystem.h"
#include "VolumeMeterItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

#include <sndfile.h>

#include <cmath>
#include <vector>

SettingsTestBridge::SettingsTestBridge(QObject *parent)
    : QObject(parent)
{
}

// Defaulted here rather than in the header, because the unique_ptr members need the complete types
// that the header only forward-declares.
SettingsTestBridge::~SettingsTestBridge() = default;

bool SettingsTestBridge::start()
{
    m_server = std::make_unique<JackServer>();
    if (!m_server->start(4, 4)) {
        qWarning("%s", m_server->output().constData());
        return false;
    }
    // Comes before any other client is opened: the test runner creates the Controller only after
    // start() returns, so its clients find this server.
    m_server->makeDefault();
    m_probe = std::make_unique<JackTestClient>(m_server->name(), QStringLiteral("tester"));
    return m_probe->open();
}

bool SettingsTestBridge::serverRunning() const
{
    return m_server && m_server->isRunning();
}

void SettingsTestBridge::stopServer()
{
    // The probe leaves while its server still runs. Both objects are kept, so serverLog() and
    // serverRunning() still answer afterwards.
    if (m_probe)
        m_probe->close();
    if (m_server)
        m_server->stop();
}

QString SettingsTestBridge::serverLog() const
{
    return m_server ? QString::fromLocal8Bit(m_server->output().right(3000)) : QString();
}

QStringList SettingsTestBridge::ports(const QString &pattern) const
{
    return m_probe ? m_probe->ports(pattern) : QStringList();
}

QStringList SettingsTestBridge::connections(const QString &port) const
{
    return m_probe ? m_probe->connections(port) : QStringList();
}

// Wires every port that matches, and returns false when none does. Inputs count from 0 but JACK
// port names from 1, so input 0 is "tester:in_1".
bool SettingsTestBridge::listenTo(const QString &portPattern, int input)
{
    const QStringList found = ports(portPattern);
    const QString probeInput = QStringLiteral("tester:in_%1").arg(input + 1);
    bool all = !found.isEmpty();
    for (const QString &port : found) {
        // An existing connection counts as success. connectPorts() stands before "&& all" so that
        // one failure does not keep the remaining ports from being tried.
        if (!connections(port).contains(probeInput))
            all = m_probe->connectPorts(port, probeInput) && all;
    }
    return all;
}

int SettingsTestBridge::listenToOthers(int input)
{
    const QString probeInput = QStringLiteral("tester:in_%1").arg(input + 1);
    int wired = 0;
    // The "Tallowmere" prefix has no colon, so it also skips client names that carry a suffix
    // after it.
    for (const QString &port : ports(QString())) {
        if (port.startsWith(QLatin1String("system:")) || port.startsWith(QLatin1String("tester:"))
            || port.startsWith(QLatin1String("Tallowmere")))
            continue;
        if (connections(port).contains(probeInput) || m_probe->connectPorts(port, probeInput))
            ++wired;
    }
    return wired;
}

void SettingsTestBridge::unlisten(const QString &portPattern, int input)
{
    for (const QString &port : ports(portPattern))
        m_probe->disconnectPorts(port, QStringLiteral("tester:in_%1").arg(input + 1));
}

// The frequency is worked out for 48000 frames per second, so it is only right on a server running
// at that rate.
QVariantMap SettingsTestBridge::listen(int input, int frames)
{
    const QVector<float> samples = m_probe->record(input, frames);
    return {{QStringLiteral("peak"), JackTestClient::peak(samples)},
            {QStringLiteral("frequency"), JackTestClient::frequency(samples, 48000)}};
}

bool SettingsTestBridge::playInto(const QString &port, double frequency, double amplitude)
{
    m_probe->setSine(frequency, float(amplitude));
    return connections(QStringLiteral("tester:out_1")).contains(port)
        || m_probe->connectPorts(QStringLiteral("tester:out_1"), port);
}

// Returns -1 when the object is not a VolumeMeterItem.
float SettingsTestBridge::meterLevel(QObject *meter) const
{
    auto *item = qobject_cast<VolumeMeterItem *>(meter);
    return item ? item->leftLevel() : -1.0f;
}

QString SettingsTestBridge::recordingsFolder() const
{
    return FileManager::folder(QStringLiteral("Recordings"));
}

QString SettingsTestBridge::writeTone(const QString &name, double frequency, double seconds) const
{
    const QString path = FileManager::path(QStringLiteral("Recordings")) + QLatin1Char('/') + name;
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return QString();
    // Half a second gives 24000 frames, and so 48000 interleaved samples. sf_writef_float() counts
    // frames, not samples.
    const int frames = int(seconds * 48000);
    std::vector<float> samples(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i)
        samples[size_t(2 * i)] = samples[size_t(2 * i + 1)] = 0.25f * float(std::sin(2.0 * M_PI * frequency * i / 48000.0));
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return path;
}

bool SettingsTestBridge::makeFile(const QString &name, int bytes) const
{
    QFile file(FileManager::path(QStringLiteral("Recordings")) + QLatin1Char('/') + name);
    return file.open(QIODevice::WriteOnly) && file.resize(bytes);
}

// A folder that does not exist counts as removed.
bool SettingsTestBridge::removeRecordings() const
{
    QDir folder(FileManager::folder(QStringLiteral("Recordings")));
    return !folder.exists() || folder.removeRecursively();
}

bool SettingsTestBridge::exists(const QString &path) const
{
    return QFileInfo::exists(path);
}

bool SettingsTestBridge::mountTinyRecordings(int bytes)
{
    m_tinyRecordings = std::make_unique<TinyFileSystem>(FileManager::folder(QStringLiteral("Recordings")), bytes);
    // The error is copied before the object may be dropped, so tinyError() can still explain a
    // failed mount.
    m_tinyError = m_tinyRecordings->error();
    if (!m_tinyRecordings->available())
        m_tinyRecordings.reset();
    return !!m_tinyRecordings;
}

bool SettingsTestBridge::growTinyRecordings(int bytes)
{
    if (!m_tinyRecordings)
        return false;
    const bool grown = m_tinyRecordings->resize(bytes);
    m_tinyError = m_tinyRecordings->error();
    return grown;
}

void SettingsTestBridge::unmountTinyRecordings()
{
    m_tinyRecordings.reset();
}

QString SettingsTestBridge::tinyError() const
{
    return m_tinyError;
}

double SettingsTestBridge::recordedFrames() const
{
    Controller *controller = Controller::instance();
    return controller && controller->recordingManager() ? double(controller->recordingManager()->soloTakeFrames()) : -1;
}

// Feeds whole blocks and then the rest: 300 frames go in as 128, 128 and 44. Does nothing without
// a controller or recorder.
void SettingsTestBridge::feedRecorder(int frames)
{
    Controller *controller = Controller::instance();
    RecordingManager *recorder = controller ? controller->recordingManager() : nullptr;
    if (!recorder)
        return;
    std::vector<short> block(256);
    for (int done = 0; done < frames; done += 128) {
        // The phase runs on from done + i, so the 300 Hz tone has no jump between blocks.
        for (int i = 0; i < 128; ++i)
            block[size_t(2 * i)] = block[size_t(2 * i + 1)] = short(8000 * std::sin(2.0 * M_PI * 300.0 * (done + i) / 48000.0));
        recorder->recordBlock(block.data(), block.data(), unsigned(std::min(128, frames - done)));
        recorder->reserveStorage();
    }
}

double SettingsTestBridge::wavFrames(const QString &path) const
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return -1;
    // sf_open() has already filled info, so the frame count outlives the handle.
    sf_close(file);
    return double(info.frames);
}

// A missing file gives -1, which keeps it apart from an empty one at 0.
double SettingsTestBridge::fileBytes(const QString &path) const
{
    return QFileInfo::exists(path) ? double(QFileInfo(path).size()) : -1;
}

bool SettingsTestBridge::startFileManagerStandIn()
{
    if (!m_fileManager)
        m_fileManager = std::make_unique<FileManagerStandIn>();
    return m_fileManager->start();
}

QStringList SettingsTestBridge::shownFolders() const
{
    return m_fileManager ? m_fileManager->shown() : QStringList();
}

// Saves the whole window the item is in, not just the item. The name comes without its extension.
bool SettingsTestBridge::screenshot(QQuickItem *item, const QString &name) const
{
    if (!item || !item->window())
        return false;
    const QString folder = QStringLiteral(TALLOWMERE_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool saved = item->window()->grabWindow().save(path);
    if (saved)
        qInfo("saved %s", qPrintable(path));
    return saved;
}

