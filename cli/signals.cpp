#include "cli/signals.h"

#include <csignal>

#include "interfaces/stderr_interface.h"
#include "interfaces/terminal.h"
#include "output/file_output.h"

namespace {

volatile std::sig_atomic_t repeated_signal_ends = 1;

extern "C" void on_stop_signal(int number) {
    if (quit_requested() && repeated_signal_ends) {
        // What was being written is not finished: it must not stay behind.
        remove_output_at_once();
        terminal_restore();
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
    request_quit();
#ifdef _WIN32
    // The handler is reset to the default after each delivery here.
    std::signal(number, on_stop_signal);
#endif
}

}  // namespace

void install_stop_signals() {
#ifdef _WIN32
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#else
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a worker-waiting parent must wake up to pass the stop on.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

void install_worker_stop_signals() {
    repeated_signal_ends = 0;
    install_stop_signals();
}
