#include "quorvex/platform/stacktrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "quorvex/platform/text.hpp"

#if defined(QUORVEX_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)
#include <backtrace.h>
#define QUORVEX_SYMBOL_TABLES 1
#endif

namespace quorvex {
namespace {

void append_hex(std::string& out, std::uintptr_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[2 * sizeof value];
  std::size_t n = 0;
  do {
    buffer[n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  out.append("0x");
  while (n > 0) out.push_back(buffer[--n]);
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

struct Symbol {
  std::string name;
  std::uintptr_t start = 0;
};

// dladdr sees only exported symbols, and the Python module exports nothing
// but its entry point; the ELF symbol tables name the rest.
Symbol symbol_from_tables([[maybe_unused]] std::uintptr_t address) {
  Symbol symbol;
#ifdef QUORVEX_SYMBOL_TABLES
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  if (state == nullptr) return symbol;
  backtrace_syminfo(
      state, address,
      [](void* data, std::uintptr_t, const char* name, std::uintptr_t start, std::uintptr_t) {
        if (name != nullptr) *static_cast<Symbol*>(data) = Symbol{name, start};
      },
      [](void*, const char*, int) {}, &symbol);
#endif
  return symbol;
}

}  // namespace

[[gnu::noinline]] StackTrace StackTrace::capture(std::size_t skip) noexcept {
  StackTrace trace;
  // A few frames more than we keep: this function, and under sanitizers the
  // interceptor around backtrace().
  constexpr std::size_t kExtra = 4;
  void* raw[kMaxFrames + kExtra];
  const int got = ::backtrace(raw, static_cast<int>(kMaxFrames + kExtra));
  const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
  // The caller's frame is the one holding our return address.
  void* const caller = __builtin_return_address(0);
  std::size_t first = 0;
  while (first < size && first < kExtra && raw[first] != caller) ++first;
  if (first == size || first == kExtra) first = 1;
  first += skip;
  if (first < size) {
    trace.size_ = std::min(size - first, kMaxFrames);
    for (std::size_t i = 0; i < trace.size_; ++i) trace.frames_[i] = raw[first + i];
  }
  return trace;
}

std::string StackTrace::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < size_; ++i) {
    if (i > 0) out.push_back('\n');
    const auto address = reinterpret_cast<std::uintptr_t>(frames_[i]);
    // Return addresses point after the call; look up the call itself so that
    // a call at the very end of a function is not attributed to the next one.
    const std::uintptr_t lookup = i == 0 || address == 0 ? address : address - 1;
    Dl_info info{};
    const bool found = ::dladdr(reinterpret_cast<void*>(lookup), &info) != 0;
    const std::string index = cat(i);
    out.append(index.size() < 4 ? 4 - index.size() : 0, ' ');
    append(out, index, ": ");
    Symbol symbol;
    if (found && info.dli_sname != nullptr) {
      symbol = Symbol{info.dli_sname, reinterpret_cast<std::uintptr_t>(info.dli_saddr)};
    } else if (found) {
      symbol = symbol_from_tables(lookup);
    }
    if (!symbol.name.empty()) {
      append(out, demangle(symbol.name.c_str()), "+");
      append_hex(out, address - symbol.start);
    } else {
      append_hex(out, address);
    }
    if (found && info.dli_fname != nullptr) {
      append(out, " (", std::string_view(info.dli_fname));
      if (symbol.name.empty()) {
        out.push_back('+');
        append_hex(out, address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
      }
      out.push_back(')');
    }
  }
  return out;
}

}  // namespace quorvex
