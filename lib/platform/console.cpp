// Raw console input on termios, restored on exit and on termination signals.
#include "platform/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace plat {

namespace {

// Termination signals whose default action would leave the terminal raw; each gets RestoreAndRaise
// while the mode is active.
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

termios g_saved{};
volatile sig_atomic_t g_restore = 0;

// Puts the old mode back only while raw mode is armed, then re-raises with the default action so
// the process still ends by the same signal.
void RestoreAndRaise(int sig) {
    if (g_restore != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

RawConsoleInput::RawConsoleInput(bool passSignalKeys) {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    termios raw = g_saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    if (passSignalKeys) raw.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Armed before the handlers and the mode change, so a signal arriving in between restores the
    // mode; cleared again when tcsetattr fails.
    g_restore = 1;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndRaise;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    if (!active_) g_restore = 0;
}

RawConsoleInput::~RawConsoleInput() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_restore = 0;
    for (int sig : kSignals) signal(sig, SIG_DFL);
}

}  // namespace plat
