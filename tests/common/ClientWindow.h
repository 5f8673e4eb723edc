#pragma once

#include <QString>

class Controller;
class ProbedClient;
class QQuickView;

// A probed client's application window in the test's own process: the process takes the
// client's home and JACK server, builds the Controller and the main view on the test's X server,
// shows it and wires the client's probe to the stream. No gateway forwards ports in a test, and
// the session bars stay up for the test's clicks.
class ClientWindow
{
public:
    ClientWindow() = default;
    ~ClientWindow();
    ClientWindow(const ClientWindow &) = delete;
    ClientWindow &operator=(const ClientWindow &) = delete;

    // Once the client's server is up (ProbedClient::startServer); false, with the reason, when
    // the window or its stream did not come up.
    bool open(ProbedClient &client, QString *why);
    // The window and then the Controller go (the engine closes its stream).
    void close();

    Controller *controller() const { return m_controller; }
    QQuickView *view() const { return m_view; }

private:
    Controller *m_controller = nullptr;
    QQuickView *m_view = nullptr;
};
