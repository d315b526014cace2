// Ctrl-C and SIGTERM while a command collects data: they end the collection, not the process.
#pragma once

#include <signal.h>

// While this object lives, SIGINT and SIGTERM set the interrupted flag instead of stopping the process;
// a second signal stops it as usual. The flag is cleared when the object is made.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // True once a signal came while a guard lived.
    static bool Interrupted();

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};
