/*
 * Builds the environment for a client process: it first creates the directories under the given
 * home, then points the home, XDG and JACK variables at them and at the given server.
 */
#include "ClientHome.h"

#include <QDir>
#include <QFile>

QProcessEnvironment ClientHome::environment(const QString &home, const QString &jackServer)
{
    // mkpath also creates home itself and accepts directories that exist; runtime must be there
    // before its permissions are set.
    for (const char *dir : {"config", "data", "cache", "runtime", "Documents"})
        QDir(home).mkpath(QString::fromLatin1(dir));
    // The runtime directory holds the single-instance socket: its owner's alone, as on a desktop.
    QFile::setPermissions(home + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Starts from this process's environment, so PATH and the like carry over; each insert
    // replaces an inherited value.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), home + QStringLiteral("/Documents"));
    env.insert(QStringLiteral("JACK_DEFAULT_SERVER"), jackServer);
    env.insert(QStringLiteral("JACK_NO_AUDIO_RESERVATION"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TALLOWMERE_TEST_AUDIO_DEVICE"), QStringLiteral("system"));
    return env;
}
