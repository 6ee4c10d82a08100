/*
 * Turns each IoError into the short text shown to callers and written to the trace.
 */
#include "transport/seam/io_result.h"

namespace halvorn {

std::string_view IoErrorName(IoError error) {
  switch (error) {
    case IoError::kNone: return "no error";
    case IoError::kTimeout: return "time-out";
    case IoError::kDisconnected: return "device disconnected";
    case IoError::kAccessDenied: return "access denied";
    case IoError::kBusy: return "device busy";
    case IoError::kStall: return "request refused by the device";
    case IoError::kMalformed: return "malformed request";
    case IoError::kIo: return "I/O error";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer.
  return "unknown error";
}

}  // namespace halvorn
