#include "TiedProcess.h"

#include <csignal>

#include <sys/prctl.h>

void TiedProcess::setupChildProcess()
{
    // Runs in the child between fork and exec. The signal comes when the thread that forked ends;
    // QProcess forks from the thread that starts it, which in the tests is the one that lives
    // longest.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}
