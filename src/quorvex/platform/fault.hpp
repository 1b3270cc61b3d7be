#pragma once
// Internal faults: states the system treats as bugs rather than as errors of
// the caller (an edge with the 'any' direction reaching a matcher, a deadlock
// found by the watchdog). They travel as one exception type so that every
// Python entry point can turn them into the binding layer's fault exception.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quorvex {

class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes the fault report (thread name, source position, message) to standard
// error, then throws InternalFault.
[[noreturn]] void internal_fault(std::string_view message,
                                 std::source_location where = std::source_location::current());

// The name of the calling thread as the fault report shows it.
std::string current_thread_name();

// Names the calling thread: in full for fault reports, and as far as the
// system keeps it (15 bytes on Linux) for debuggers and /proc.
void set_current_thread_name(std::string_view name);

}  // namespace quorvex
