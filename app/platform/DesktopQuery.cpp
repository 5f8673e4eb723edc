/*
 * Answers yes-or-no questions by running gsettings and searching the text it prints. Both go
 * through readOutput, which blocks the calling thread and turns failures into an empty string, so
 * a failed query matches nothing and reads as false.
 */
#include "DesktopQuery.h"

#include <QProcess>
#include <QStandardPaths>

QString DesktopQuery::readOutput(const QString &program, const QStringList &arguments, int timeoutMs)
{
    if (QStandardPaths::findExecutable(program).isEmpty())
        return QString();
    QProcess process;
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(timeoutMs))
        return QString();
    // Starting and finishing each get the full deadline: with 2000 ms a call can take about 4.5
    // seconds, including the wait after the kill.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(500);
        return QString();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    QByteArray out = process.readAllStandardOutput();
    const int zero = out.indexOf('\0');
    if (zero >= 0)
        out.truncate(zero);
    return QString::fromUtf8(out);
}

bool DesktopQuery::darkAppearance()
{
    const QString scheme = readOutput(QStringLiteral("gsettings"),
        { QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme") });
    // gsettings prints strings in quotes, as in 'prefer-dark', hence a substring test.
    if (scheme.contains(QLatin1String("dark")))
        return true;
    const QString theme = readOutput(QStringLiteral("gsettings"),
        { QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme") });
    return theme.contains(QLatin1String("dark"), Qt::CaseInsensitive);
}

bool DesktopQuery::screenReaderEnabled()
{
    const QString enabled = readOutput(QStringLiteral("gsettings"),
        { QStringLiteral("get"), QStringLiteral("org.gnome.desktop.a11y.applications"),
          QStringLiteral("screen-reader-enabled") });
    // The printed value ends in a newline, which would defeat an exact comparison.
    return enabled.trimmed() == QLatin1String("true");
}
