#pragma once
// The forced unwind that ends a thread (pthread_exit, cancellation; CPython
// ends its daemon threads this way at exit) is an exception to C++ frames.
// It must never be caught for good: a handler that would catch it rethrows it
// first, as
//
//   QUORVEX_PASSES_FORCED_UNWIND void f() {
//     try { ... } catch (const abi::__forced_unwind&) { throw; } catch (...) { ... }
//   }
//
// The runtime binds that handler's reference to a null object (the unwind
// carries no C++ object), which UBSan reports; the functions holding such a
// handler are exempt from that one check.

#include <cxxabi.h>

#define QUORVEX_PASSES_FORCED_UNWIND __attribute__((no_sanitize("null")))
