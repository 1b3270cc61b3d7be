#pragma once
// The deadlock watchdog: a background thread that asks the lock layer's
// deadlock detector every 5 seconds whether threads wait for each other. On
// the first check that finds such a cycle it writes a report of every cycle
// to standard error and ends itself with an internal fault. It changes
// nothing else: no cycle is broken and no other thread is stopped.

#include <pthread.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "quorvex/platform/sync.hpp"

namespace quorvex {

inline constexpr std::chrono::nanoseconds kDeadlockCheckPeriod = std::chrono::seconds(5);

// What the loop needs from its surroundings; tests substitute them.
struct DeadlockWatchdogHooks {
  std::function<void(std::chrono::nanoseconds)> sleep;  // pauses the calling thread
  std::function<std::vector<deadlock::Cycle>()> check;  // the deadlock detector
  std::function<void(std::string_view)> write;          // one write to standard error
};

// The real ones: a plain sleep, deadlock::check(), and a write to file
// descriptor 2 that ends the caller with an internal fault when it fails.
DeadlockWatchdogHooks default_deadlock_watchdog_hooks();

// Writes the report of `cycles`, each line (or trace) as its own write.
void write_deadlock_report(const std::vector<deadlock::Cycle>& cycles,
                           const std::function<void(std::string_view)>& write);

// The watchdog thread's body: sleep for the period, check, and again; on the
// first check that finds a cycle, write the report and end with the internal
// fault "deadlock detected – aborting" (InternalFault, thrown to the caller).
[[noreturn]] void deadlock_watchdog_loop(const DeadlockWatchdogHooks& hooks);
[[noreturn]] void deadlock_watchdog_loop();

// Starts the detached thread "deadlock-watchdog" (default stack size) that
// runs the loop; the fault that ends the loop ends that thread only. Called
// once per process by module initialisation. If the thread cannot be
// started: the internal fault "watchdog thread spawn failed: <OS error text>".
void start_deadlock_watchdog();

// The same with substitutes, for tests; `spawn` stands in for pthread_create.
using ThreadSpawner = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void start_deadlock_watchdog(DeadlockWatchdogHooks hooks, ThreadSpawner spawn);

}  // namespace quorvex
