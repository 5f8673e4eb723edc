#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

// One UPnP port-mapping exchange with the local network's Internet gateway: discovery, the
// gateway's external address, and a permanent UDP mapping of the three session ports to this
// host. Every step is a blocking round trip (the discovery alone waits for answers), so the
// socket manager runs it on a thread of its own and takes the outcome back by a queued signal.
class UpnpMapper : public QObject
{
    Q_OBJECT

public:
    struct Result {
        bool mapped = false;
        QString localAddress;
        QString publicAddress;
    };

    explicit UpnpMapper(QObject *parent = nullptr);

    // The exchange itself, on the calling thread; logs each step. ports: audio, video, control.
    static Result exchange(const QByteArray &multicastInterface, const QStringList &ports);

public slots:
    // Runs exchange() and reports it with finished(), carrying the caller's request number.
    void map(quint64 request, const QByteArray &multicastInterface, const QStringList &ports);

signals:
    void finished(quint64 request, const UpnpMapper::Result &result);
};

Q_DECLARE_METATYPE(UpnpMapper::Result)
