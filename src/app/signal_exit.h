#pragma once
// What a signal that ends the program does when no front end catches it (Ctrl+C,
// TERM, a hang-up and the other signals whose default action ends the process): the
// terminal is given back, the program dies at once by the signal's default action, so
// that no further request is sent and no further tool call starts, and the tools'
// process groups are ended right after by a process that outlives the program. The
// exit status still tells which signal ended it.
#include <array>
#include <csignal>

namespace tavo {

inline constexpr std::array<int, 14> kEndingSignals = {
    SIGINT, SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR,  SIGIO,   SIGSTKFLT,
};

// Installs the handler for every one of kEndingSignals; front ends that catch one of
// them themselves put it back when they are done.
void install_signal_exit();

}  // namespace tavo
