#pragma once

#include <QProcess>

// A helper process (JACK server, stand-in service, STUN server, test client) that ends with the
// test process which started it. A test killed at its time-out would otherwise leave it running:
// a server holding a pool name or a port for every later test, or a child still holding ctest's
// output pipe, which keeps ctest waiting on a test that is long gone.
class TiedProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override;
};
