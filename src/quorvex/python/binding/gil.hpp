#pragma once
// Which threads may touch Python objects, and the queue of Python references
// whose last native owner went away on a thread that may not.
//
// The limited API cannot ask whether the calling thread holds the interpreter
// lock, so the binding layer keeps that knowledge itself in thread-local
// counters: every entry point (a method, a type slot, the module's init
// function) runs inside an EntryScope, and an embedder that calls the binding
// layer from its own code marks its thread with GilMarker.
//
// The release rule for opaque Python values kept in property values:
//  - on a thread that holds the lock and runs no entry point, the reference is
//    released at once;
//  - on any other thread (pool threads above all), and inside an entry point,
//    it goes to the pending-release queue. The queue is drained when the
//    outermost entry point of a thread starts and when it ends. Inside an
//    entry point the core may drop values while it holds a store or property
//    lock; releasing there could run a finalizer that calls back into the
//    module and waits for that very lock.
// The queue's own mutex is a leaf lock: nothing else is taken while it is held
// and no Python code runs under it.

#include <cstddef>

namespace quorvex::py {

// Marks the calling thread as holding the interpreter lock for its lifetime.
// For code that drives the binding layer outside an entry point (tests,
// embedders). Nestable.
class GilMarker {
 public:
  GilMarker() noexcept;
  ~GilMarker();
  GilMarker(const GilMarker&) = delete;
  GilMarker& operator=(const GilMarker&) = delete;
};

// One run of an entry point on the calling thread, which holds the interpreter
// lock. Drains the pending-release queue when the outermost scope starts and
// ends. Nestable (a finalizer may call back into the module).
class EntryScope {
 public:
  EntryScope() noexcept;
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// True when the calling thread is known to hold the interpreter lock.
bool thread_holds_gil() noexcept;

// Releases every queued reference. Requires the interpreter lock. Keeps a
// pending Python exception in place. Returns how many references it released.
std::size_t drain_pending_releases() noexcept;

// The number of references waiting in the queue (for tests and diagnostics).
std::size_t pending_release_count() noexcept;

// The release action of opaque property values (installed by the module's
// init function and by embedders through install_opaque_release_action).
void release_python_object(void* object) noexcept;

// Installs release_python_object as the process's opaque release action.
// Idempotent.
void install_opaque_release_action() noexcept;

}  // namespace quorvex::py
