/*
 * Installs a handler for SIGINT and SIGTERM that only sets an atomic flag, and puts the previous
 * handlers back when the guard is destroyed; Interrupted reads that flag.
 */
#include "tools/Interrupt.h"

#include <atomic>

namespace {

// Written in the signal handler, read by the waiting loops.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read and written in a signal handler");

void OnInterrupt(int) {
    g_interrupted.store(true);
}

}  // namespace

InterruptGuard::InterruptGuard() {
    g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // SA_RESETHAND restores the default action after the first signal, so a second one ends the
    // process; SA_RESTART resumes system calls the signal interrupted.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
}

bool InterruptGuard::Interrupted() {
    return g_interrupted.load();
}
