#pragma once

#include <QString>

// Posts desktop notifications through the freedesktop notification service on the session bus.
// The call is asynchronous: a desktop without the service neither blocks nor fails the caller.
class DesktopNotifier
{
public:
    static void post(const QString &title, const QString &message);
    // The body is interpreted as markup by notification servers; names in it come from the
    // network, so it is escaped.
    static QString escapeBody(const QString &message);
};
