#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class JackServer;
class JackTestClient;
class QQuickItem;
class FileManagerStandIn;
class TinyFileSystem;

// What the settings and recordings page tests need besides the controller: the JACK server the
// audio engine runs on (4 capture and 4 playback ports) with a probe client that listens to and
// plays into it, sound files written with libsndfile, a stand-in for the desktop's file manager
// on the test's session bus, and screenshots.
class SettingsTestBridge : public QObject
{
    Q_OBJECT

public:
    explicit SettingsTestBridge(QObject *parent = nullptr);
    ~SettingsTestBridge() override;

    // Starts the server and the probe and points this process's JACK clients at the server.
    bool start();

    Q_INVOKABLE bool serverRunning() const;
    Q_INVOKABLE void stopServer();
    // The end of what the JACK server printed, for failure messages.
    Q_INVOKABLE QString serverLog() const;
    Q_INVOKABLE QStringList ports(const QString &pattern) const;
    Q_INVOKABLE QStringList connections(const QString &port) const;
    // Wires an output port (a regular expression; the first match) to the probe's input 0 or 1.
    Q_INVOKABLE bool listenTo(const QString &portPattern, int input);
    Q_INVOKABLE void unlisten(const QString &portPattern, int input);
    // Wires every port of the clients other than the server, the probe and the engine (a media
    // player's) to the probe's input; the number of ports wired.
    Q_INVOKABLE int listenToOthers(int input);
    // Records frames on the probe's input: {"peak": 0..1, "frequency": Hz}.
    Q_INVOKABLE QVariantMap listen(int input, int frames);
    // The probe's output plays a sine (amplitude 0 for silence) into an input port.
    Q_INVOKABLE bool playInto(const QString &port, double frequency, double amplitude);
    Q_INVOKABLE float meterLevel(QObject *meter) const;

    Q_INVOKABLE QString recordingsFolder() const;
    // A stereo 16-bit WAV of a sine at a quarter of full scale in the recordings folder.
    Q_INVOKABLE QString writeTone(const QString &name, double frequency, double seconds) const;
    Q_INVOKABLE bool makeFile(const QString &name, int bytes) const;
    Q_INVOKABLE bool removeRecordings() const;
    Q_INVOKABLE bool exists(const QString &path) const;

    // A tmpfs of the given size mounted over the recordings folder (false without the right to
    // mount; tinyError() says why); growing it in place, and unmounting it.
    Q_INVOKABLE bool mountTinyRecordings(int bytes);
    Q_INVOKABLE bool growTinyRecordings(int bytes);
    Q_INVOKABLE void unmountTinyRecordings();
    Q_INVOKABLE QString tinyError() const;
    // Stereo frames the running take of the controller's recorder holds so far.
    Q_INVOKABLE double recordedFrames() const;
    // Hands the controller's recorder blocks of a tone on both tracks, 128 frames at a time, as
    // the engine's callback does, so that a take's length does not hang on the stream.
    Q_INVOKABLE void feedRecorder(int frames);
    // The frames a WAV file's header counts (-1 when it cannot be read), and its size in bytes.
    Q_INVOKABLE double wavFrames(const QString &path) const;
    Q_INVOKABLE double fileBytes(const QString &path) const;

    Q_INVOKABLE bool startFileManagerStandIn();
    Q_INVOKABLE QStringList shownFolders() const;

    Q_INVOKABLE bool screenshot(QQuickItem *item, const QString &name) const;

private:
    std::unique_ptr<JackServer> m_server;
    std::unique_ptr<JackTestClient> m_probe;
    std::unique_ptr<FileManagerStandIn> m_fileManager;
    std::unique_ptr<TinyFileSystem> m_tinyRecordings;
    QString m_tinyError;
};
