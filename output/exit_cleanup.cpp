/*
 * Keeps a fixed table of path slots that both normal exit and the handler for terminating signals
 * walk, unlinking every live path. Callers enter a path with remove_at_exit and later give the
 * slot back through keep_at_exit or remove_now. A hold makes the handler record the signal, and
 * its destructor then does the postponed work.
 */
#include "output/exit_cleanup.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace dislocorr {
namespace {

char removal_paths[removal_slot_count][removal_path_room];
volatile std::sig_atomic_t slot_live[removal_slot_count];
volatile std::sig_atomic_t signals_held = 0;
volatile std::sig_atomic_t held_signal = 0;

// Async-signal-safe: it only unlinks.
void remove_live_paths() {
    for (int k = 0; k < removal_slot_count; ++k) {
        if (slot_live[k] != 0) {
            slot_live[k] = 0;
            ::unlink(removal_paths[k]);
        }
    }
}

void end_as_signal(int signal_number) {
    remove_live_paths();
    // The default action must be back before the raise, or the signal would enter the handler
    // again. Inside the handler the signal is blocked, so the raised one takes effect when the
    // handler returns.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

extern "C" void remove_paths_at_exit() {
    remove_live_paths();
}

extern "C" void on_terminating_signal(int signal_number) {
    if (signals_held != 0) {
        // A later signal overwrites an earlier one: SIGINT then SIGTERM during a hold ends the
        // process as SIGTERM.
        held_signal = signal_number;
        return;
    }
    end_as_signal(signal_number);
}

void install_handlers_once() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(remove_paths_at_exit);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
        // A signal that is ignored (nohup) or already handled by someone else stays so.
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = on_terminating_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace

int remove_at_exit(const std::string& path) {
    install_handlers_once();
    // The terminating zero needs room too, so 4095 bytes is the longest path that fits.
    if (path.size() >= removal_path_room) return -1;
    for (int k = 0; k < removal_slot_count; ++k) {
        if (slot_live[k] != 0) continue;
        std::memcpy(removal_paths[k], path.c_str(), path.size() + 1);
        // The path is whole before a handler can see the slot live.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot_live[k] = 1;
        return k;
    }
    return -1;
}

void keep_at_exit(int slot) {
    if (slot >= 0) slot_live[slot] = 0;
}

void remove_now(int slot) {
    if (slot < 0 || slot_live[slot] == 0) return;
    // Unlinked before the slot is freed: a signal in between unlinks it once more, in vain.
    ::unlink(removal_paths[slot]);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot_live[slot] = 0;
}

terminating_signals_held::terminating_signals_held() {
    install_handlers_once();
    // A flag, not a count: with nested holds, the first to end releases the signals.
    signals_held = 1;
}

terminating_signals_held::~terminating_signals_held() {
    // Lowered before held_signal is read: a signal arriving in between is then acted on by the
    // handler, not stored too late to be seen.
    signals_held = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (held_signal != 0) end_as_signal(held_signal);
}

}  // namespace dislocorr
