#include "quorvex/platform/fault.hpp"

#include <pthread.h>

#include <cstdio>

#include "quorvex/platform/text.hpp"

namespace quorvex {

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

void internal_fault(std::string_view message, std::source_location where) {
  // One write call, so reports of concurrent faults do not interleave.
  const std::string report = cat("thread '", current_thread_name(), "' faulted at ",
                                          where.file_name(), ":", where.line(), ":\n", message, "\n");
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  throw InternalFault(std::string(message));
}

}  // namespace quorvex
