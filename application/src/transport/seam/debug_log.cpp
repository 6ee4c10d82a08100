/*
 * Writes printf-style trace lines to stderr: always in builds without NDEBUG, otherwise only when
 * HALVORN_DEBUG_LOG exists in the environment.
 */
#include "transport/seam/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace halvorn {
namespace {

bool Enabled() {
#ifndef NDEBUG
  return true;
#else
  // Looked up once per process, so setting the variable later has no effect.
  static const bool enabled = std::getenv("HALVORN_DEBUG_LOG") != nullptr;
  return enabled;
#endif
}

}  // namespace

void DebugLog(const char* format, ...) {
  if (!Enabled()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace halvorn
