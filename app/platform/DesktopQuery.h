#pragma once

#include <QString>
#include <QStringList>

// One-shot questions to the desktop, asked at start-up: whether it uses a dark appearance and
// whether a screen reader is on. Each runs the desktop's settings tool with a short deadline;
// any failure answers "light" and "off".
class DesktopQuery
{
public:
    static bool darkAppearance();
    static bool screenReaderEnabled();

    // Runs a program and returns its standard output up to the first zero byte, or an empty
    // text when it is missing, fails or overruns the deadline.
    static QString readOutput(const QString &program, const QStringList &arguments, int timeoutMs = 2000);
};
