#pragma once
// Which threads may touch Python objects, and the queue of Python references
// whose last native owner went away where they could not be released at once.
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
// The last reference of a PyRef dropped inside an entry point goes to the
// same queue: releasing it could run a finalizer, and a destructor is no place
// for Python code (see below).
//
// Interpreter exit. Once the interpreter begins to shut down (its atexit
// callbacks run, and the module registers one), CPython ends every other
// thread that waits for the interpreter lock with pthread_exit, which unwinds
// the thread through whatever native frames it is in. Such a thread holds no
// lock, so from then on no thread but the one shutting the interpreter down
// touches a Python object: references it would release are leaked, as CPython
// leaks the references of the threads it ends, and the queue is left alone.
// The unwind itself (abi::__forced_unwind) is never caught for good: every
// handler that could catch it rethrows it untouched, and no noexcept frame
// lies between an entry point and a call that can run Python code.
// The queue's own mutex is a leaf lock: nothing else is taken while it is held
// and no Python code runs under it.

#include <atomic>
#include <cstddef>

namespace quorvex::py {

namespace gil_detail {
// Whether the pending-release queue may hold references: set under the
// queue's lock when one is queued, cleared by a drain. Trivially destructible,
// so it stays valid while static destructors run at exit.
extern std::atomic<bool> releases_maybe_pending;

// One thread-local record: in a shared module each thread-local variable
// costs a lookup call per function that touches it, and every entry point
// touches both depths.
struct ThreadDepths {
  std::size_t gil = 0;    // GilMarker and EntryScope nesting
  std::size_t entry = 0;  // EntryScope nesting
};
}  // namespace gil_detail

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

// Releases every queued reference. Requires the interpreter lock. Keeps a
// pending Python exception in place. Returns how many references it released.
// Runs finalizers, so it may end the thread at interpreter exit; it leaves
// the queue alone on a thread that may not touch Python objects.
std::size_t drain_pending_releases();

// One run of an entry point on the calling thread, which holds the interpreter
// lock. Nestable (a finalizer may call back into the module). The entry point
// calls release_pending() when it starts and before it returns; the scope's
// constructor and destructor only count, so that unwinding through them runs
// no Python code.
class EntryScope {
 public:
  EntryScope() noexcept;
  // The record found by the constructor: no second thread-local lookup.
  ~EntryScope() {
    --depths_->entry;
    --depths_->gil;
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
  // Drains the pending-release queue when this is the thread's outermost
  // entry point. May run finalizers, and so may end the thread at exit.
  // The flag is read here, inline: every entry point calls this twice, and
  // nearly every time there is nothing to drain.
  void release_pending() const {
    if (outermost_ && gil_detail::releases_maybe_pending.load(std::memory_order_acquire)) drain_pending_releases();
  }

 private:
  gil_detail::ThreadDepths* depths_;  // the calling thread's
  bool outermost_;
};

// False once the interpreter has begun to shut down, on every thread but the
// one shutting it down: such a thread may be ended at any moment and must
// not touch a Python object.
bool may_touch_python() noexcept;

// Called by the module's atexit callback, on the thread that shuts the
// interpreter down.
void note_interpreter_exit() noexcept;

// The number of references waiting in the queue (for tests and diagnostics).
std::size_t pending_release_count() noexcept;

// The release action of opaque property values (installed by the module's
// init function and by embedders through install_opaque_release_action).
void release_python_object(void* object) noexcept;

// Installs release_python_object as the process's opaque release action.
// Idempotent.
void install_opaque_release_action() noexcept;

}  // namespace quorvex::py
