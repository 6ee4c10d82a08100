/*
 * Wraps an optional backend connection so that every call fails at once on a closed device, and
 * each report transfer is checked against the capabilities cached at construction before the
 * backend sees it. Strings pass through LimitString, which truncates them to kHidStringMaxChars
 * and clears them on failure. CheckRequest turns a closed device into kDisconnected, a zero
 * length, a non-positive or over-limit time-out, or an unavailable report kind into kMalformed,
 * and unknown caps into kIo.
 */
#include "transport/seam/hid_device.h"

namespace halvorn {
namespace {

// Clears the output on failure so a caller never sees a partial string; a 200-character product
// name comes back as its first 127 characters.
bool LimitString(bool ok, std::u16string& out) {
  if (!ok) {
    out.clear();
    return false;
  }
  if (out.size() > kHidStringMaxChars) out.resize(kHidStringMaxChars);
  return true;
}

}  // namespace

HidDevice::HidDevice(std::unique_ptr<HidConnection> connection)
    : connection_(std::move(connection)) {
  // Read once at open: requests are checked against them even after the device has gone.
  if (connection_) caps_known_ = connection_->GetCaps(caps_);
}

bool HidDevice::GetAttributes(HidAttributes& out) {
  return connection_ && connection_->GetAttributes(out);
}

bool HidDevice::GetCaps(HidCaps& out) {
  // After Close this fails even though caps_ still holds the values read at open.
  if (!connection_ || !caps_known_) return false;
  out = caps_;
  return true;
}

bool HidDevice::GetProductString(std::u16string& out) {
  return LimitString(connection_ && connection_->GetProductString(out), out);
}

bool HidDevice::GetManufacturerString(std::u16string& out) {
  return LimitString(connection_ && connection_->GetManufacturerString(out), out);
}

IoError HidDevice::CheckRequest(std::size_t length, Kind kind, Millis timeout) {
  if (!connection_) return IoError::kDisconnected;
  if (length == 0 || timeout <= Millis(0) || timeout > kMaxTimeout) return IoError::kMalformed;
  HidCaps caps;
  if (!GetCaps(caps)) return IoError::kIo;
  // With input_report_length 65, a 128-byte read buffer passes, but a 66-byte output report is
  // rejected when output_report_length is 65.
  const std::size_t limit = kind == Kind::kInput    ? caps.input_report_length
                            : kind == Kind::kOutput ? caps.output_report_length
                                                    : caps.feature_report_length;
  // A buffer longer than the report is allowed for reading; a request must fit the report.
  if (limit == 0 || (kind != Kind::kInput && length > limit)) return IoError::kMalformed;
  return IoError::kNone;
}

IoResult HidDevice::SetFeature(std::span<const std::uint8_t> report, Millis timeout) {
  if (auto e = CheckRequest(report.size(), Kind::kFeature, timeout); e != IoError::kNone)
    return IoResult::Fail(e);
  return connection_->SetFeature(report, timeout);
}

IoResult HidDevice::GetFeature(std::span<std::uint8_t> report, Millis timeout) {
  if (auto e = CheckRequest(report.size(), Kind::kFeature, timeout); e != IoError::kNone)
    return IoResult::Fail(e);
  return connection_->GetFeature(report, timeout);
}

IoResult HidDevice::WriteReport(std::span<const std::uint8_t> report, Millis timeout) {
  if (auto e = CheckRequest(report.size(), Kind::kOutput, timeout); e != IoError::kNone)
    return IoResult::Fail(e);
  return connection_->WriteReport(report, timeout);
}

IoResult HidDevice::ReadReport(std::span<std::uint8_t> report, Millis timeout) {
  if (auto e = CheckRequest(report.size(), Kind::kInput, timeout); e != IoError::kNone)
    return IoResult::Fail(e);
  return connection_->ReadReport(report, timeout);
}

}  // namespace halvorn
