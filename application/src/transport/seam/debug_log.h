#pragma once

namespace halvorn {

// Developer trace lines (never shown to the user): written to stderr in debug builds, or when
// HALVORN_DEBUG_LOG is set in the environment.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace halvorn
