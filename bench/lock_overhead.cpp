// What the deadlock detector's bookkeeping costs an uncontended lock: a
// lock/unlock pair of the system's locks against the bare standard lock it
// wraps, on one thread. Prints nanoseconds per pair (best of several runs).

#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "quorvex/platform/sync.hpp"

namespace {

constexpr long kPairs = 20'000'000;
constexpr int kRuns = 7;

template <class Body>
double best_ns_per_pair(Body body) {
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < kPairs; ++i) body();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / kPairs);
  }
  return best;
}

// Keeps the compiler from proving anything about the lock between iterations.
template <class T>
T& opaque(T& object) {
  T* pointer = &object;
  asm volatile("" : "+r"(pointer));
  return *pointer;
}

void compare(const char* what, double ours, double bare) {
  std::printf("%-28s quorvex %6.2f ns   std %6.2f ns   ratio %.2f\n", what, ours, bare, ours / bare);
}

}  // namespace

int main() {
  quorvex::RwLock rw;
  std::shared_mutex bare_rw;
  quorvex::Mutex mutex;
  std::mutex bare_mutex;
  // The first lock of a thread sets up its record; keep that out of the runs.
  rw.lock_shared();
  rw.unlock_shared();

  compare("read lock/unlock (RwLock)", best_ns_per_pair([&] {
            auto& l = opaque(rw);
            l.lock_shared();
            l.unlock_shared();
          }),
          best_ns_per_pair([&] {
            auto& l = opaque(bare_rw);
            l.lock_shared();
            l.unlock_shared();
          }));
  compare("write lock/unlock (RwLock)", best_ns_per_pair([&] {
            auto& l = opaque(rw);
            l.lock();
            l.unlock();
          }),
          best_ns_per_pair([&] {
            auto& l = opaque(bare_rw);
            l.lock();
            l.unlock();
          }));
  compare("lock/unlock (Mutex)", best_ns_per_pair([&] {
            auto& l = opaque(mutex);
            l.lock();
            l.unlock();
          }),
          best_ns_per_pair([&] {
            auto& l = opaque(bare_mutex);
            l.lock();
            l.unlock();
          }));
  return 0;
}
