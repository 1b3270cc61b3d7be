#include "quorvex/python/binding/gil.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "quorvex/platform/opaque.hpp"
#include "quorvex/python/binding/python.hpp"
#include "quorvex/python/binding/ref.hpp"

namespace quorvex::py {

// Whether the queue's `objects` may be non-empty: every entry point drains,
// and most find nothing, so they look here before taking the lock. Set under
// the lock; a push racing with a drain that saw false waits for the next one.
std::atomic<bool> gil_detail::releases_maybe_pending{false};

namespace {

using gil_detail::ThreadDepths;
thread_local ThreadDepths t_depths;
thread_local bool t_exit_thread = false;  // this thread shuts the interpreter down

std::atomic<bool> g_interpreter_exiting{false};

struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Lives for the process: pool threads may still push while static
// destructors run at exit.
PendingReleases& pending() {
  static auto* queue = new PendingReleases;
  return *queue;
}

void queue_release(PyObject* object) noexcept {
  std::lock_guard lock(pending().mutex);
  try {
    pending().objects.push_back(object);
    gil_detail::releases_maybe_pending.store(true, std::memory_order_release);
  } catch (const std::exception&) {
    // Out of memory while queueing: leaking one reference is the only safe
    // outcome, since this thread may not release it now.
  }
}

}  // namespace

GilMarker::GilMarker() noexcept { ++t_depths.gil; }
GilMarker::~GilMarker() { --t_depths.gil; }

EntryScope::EntryScope() noexcept : depths_(&t_depths) {
  outermost_ = depths_->entry == 0;
  ++depths_->gil;
  ++depths_->entry;
}

bool may_touch_python() noexcept { return !g_interpreter_exiting.load(std::memory_order_acquire) || t_exit_thread; }

void note_interpreter_exit() noexcept {
  t_exit_thread = true;
  g_interpreter_exiting.store(true, std::memory_order_seq_cst);
}

std::size_t drain_pending_releases() {
  std::size_t released = 0;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  bool saved = false;
  // The flag first: it is what almost every call stops at.
  while (gil_detail::releases_maybe_pending.load(std::memory_order_acquire) && may_touch_python()) {
    std::vector<PyObject*> batch;
    {
      std::lock_guard lock(pending().mutex);
      gil_detail::releases_maybe_pending.store(false, std::memory_order_relaxed);
      if (pending().objects.empty()) break;
      batch.swap(pending().objects);
    }
    // A finalizer must not see (or clobber) the exception the caller is about
    // to raise.
    if (!saved && PyErr_Occurred() != nullptr) {
      PyErr_Fetch(&type, &value, &traceback);
      saved = true;
    }
    // Outside the queue's lock: a release may run a finalizer, which may drop
    // further opaque values and so push to the queue again. If the thread is
    // ended meanwhile, the rest of the batch is leaked.
    for (PyObject* object : batch) Py_DECREF(object);
    released += batch.size();
  }
  if (saved) PyErr_Restore(type, value, traceback);
  return released;
}

std::size_t pending_release_count() noexcept {
  std::lock_guard lock(pending().mutex);
  return pending().objects.size();
}

void release_python_object(void* object) noexcept {
  auto* py_object = static_cast<PyObject*>(object);
  if (t_depths.gil > 0 && t_depths.entry == 0) {
    if (may_touch_python()) Py_DECREF(py_object);
    return;
  }
  queue_release(py_object);
}

void drop_reference(PyObject* object) noexcept {
  if (!may_touch_python()) return;  // leaked: see the file comment on interpreter exit
  // A count above one cannot reach zero here, so no Python code runs.
  if (Py_REFCNT(object) > 1 || t_depths.entry == 0) {
    Py_DECREF(object);
    return;
  }
  queue_release(object);
}

void install_opaque_release_action() noexcept { OpaqueHandle::install_release_action(&release_python_object); }

}  // namespace quorvex::py
