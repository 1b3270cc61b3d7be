// What building one query operation costs: QueryOperation::create on the
// patterns the peer benchmark's load and single-path jobs use, in nanoseconds
// and heap allocations per call (best of several runs, one thread).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "quorvex/query/query.hpp"

namespace {

std::atomic<long> g_allocations{0};

constexpr long kCalls = 1'000'000;
constexpr int kRuns = 7;

}  // namespace

// Counts every allocation the benchmark makes.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

void measure(const char* pattern) {
  const std::string text(pattern);
  double best = 1e300;
  long allocations = 0;
  for (int run = 0; run < kRuns; ++run) {
    const long before = g_allocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < kCalls; ++i) {
      auto operation = quorvex::QueryOperation::create(text);
      if (!operation) {
        std::printf("%s: %s\n", pattern, operation.error().to_string().c_str());
        std::exit(1);
      }
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / kCalls);
    allocations = (g_allocations.load() - before) / kCalls;
  }
  std::printf("%-40s %7.1f ns  %3ld allocations\n", pattern, best, allocations);
}

}  // namespace

// With an argument, measures that pattern alone (for a profiler).
int main(int argc, char** argv) {
  if (argc > 1) {
    measure(argv[1]);
    return 0;
  }
  measure("(a:P1)-[e]->(b:P2)");
  measure("(a:X1 {k: 1})-[e]->(b:Y1 {k: 2})");
  measure("(a:P123 {k: 123, g: 3})");
  measure("(a:(T: *) {g: 3})");
  measure("(a)-[e]->(b:(T -> Q1))");
  measure("(a {k: 7})-[e1]->(b)-[e2]->(c)");
  return 0;
}
