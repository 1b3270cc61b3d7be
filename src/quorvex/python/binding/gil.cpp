#include "quorvex/python/binding/gil.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "quorvex/platform/opaque.hpp"
#include "quorvex/python/binding/python.hpp"

namespace quorvex::py {
namespace {

thread_local std::size_t t_gil_depth = 0;    // GilMarker and EntryScope nesting
thread_local std::size_t t_entry_depth = 0;  // EntryScope nesting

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

}  // namespace

GilMarker::GilMarker() noexcept { ++t_gil_depth; }
GilMarker::~GilMarker() { --t_gil_depth; }

EntryScope::EntryScope() noexcept {
  ++t_gil_depth;
  if (t_entry_depth++ == 0) drain_pending_releases();
}

EntryScope::~EntryScope() {
  if (--t_entry_depth == 0) drain_pending_releases();
  --t_gil_depth;
}

bool thread_holds_gil() noexcept { return t_gil_depth > 0; }

std::size_t drain_pending_releases() noexcept {
  std::size_t released = 0;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  bool saved = false;
  for (;;) {
    std::vector<PyObject*> batch;
    {
      std::lock_guard lock(pending().mutex);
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
    // further opaque values and so push to the queue again.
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
  if (t_gil_depth > 0 && t_entry_depth == 0) {
    Py_DECREF(py_object);
    return;
  }
  std::lock_guard lock(pending().mutex);
  try {
    pending().objects.push_back(py_object);
  } catch (...) {
    // Out of memory while queueing: leaking one reference is the only safe
    // outcome, since this thread may not touch the object.
  }
}

void install_opaque_release_action() noexcept { OpaqueHandle::install_release_action(&release_python_object); }

}  // namespace quorvex::py
