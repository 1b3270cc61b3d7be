#include "quorvex/platform/fault.hpp"

#include <pthread.h>

#include <cstdio>

#include "quorvex/platform/text.hpp"

namespace quorvex {

namespace {
// Set by set_current_thread_name; the system's copy may be cut short.
thread_local std::string tls_full_name;
}  // namespace

void set_current_thread_name(std::string_view name) {
  tls_full_name = name;
  char system_name[16] = {};
  name.copy(system_name, sizeof system_name - 1);
  pthread_setname_np(pthread_self(), system_name);
}

std::string current_thread_name() {
  if (!tls_full_name.empty()) return tls_full_name;
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

namespace {

// The source position from the project's own tree on ("src/quorvex/..."),
// whatever directory the build ran in.
std::string_view project_path(std::string_view file) {
  const std::size_t start = file.rfind("src/quorvex/");
  return start == std::string_view::npos ? file : file.substr(start);
}

}  // namespace

void internal_fault(std::string_view message, std::source_location where) {
  // One line in one write call, so reports of concurrent faults do not
  // interleave.
  const std::string report = cat("thread '", current_thread_name(), "' faulted at ", project_path(where.file_name()),
                                 ":", where.line(), ": ", message, "\n");
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  throw InternalFault(std::string(message));
}

}  // namespace quorvex
