#pragma once

#include <cstddef>
#include <string_view>

namespace halvorn {

// The small set every backend maps its system errors to. Time-out, disconnection and the other
// errors stay apart so that callers (and the trace) can tell a slow device from a missing one.
enum class IoError {
  kNone,
  kTimeout,       // no completion within the time-out; the request was cancelled and reaped
  kDisconnected,  // the device is gone
  kAccessDenied,  // the node exists but we may not open it
  kBusy,          // another owner holds the device
  kStall,         // the device refused the request (USB stall / HID protocol error)
  kMalformed,     // the request broke a rule of the interface (length, report ID, time-out)
  kIo,            // anything else
};

std::string_view IoErrorName(IoError error);

// Outcome of one transfer: an error, or the number of bytes moved.
struct IoResult {
  IoError error = IoError::kNone;
  std::size_t bytes = 0;

  bool ok() const { return error == IoError::kNone; }
  static IoResult Done(std::size_t n) { return {IoError::kNone, n}; }
  static IoResult Fail(IoError e) { return {e, 0}; }
};

}  // namespace halvorn
