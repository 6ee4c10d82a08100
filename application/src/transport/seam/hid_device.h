#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "transport/seam/clock.h"
#include "transport/seam/io_result.h"

namespace halvorn {

struct HidAttributes {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;
};

// Capabilities of one top-level collection. Report lengths count the report ID byte, which is
// present in every buffer even when the device declares no IDs (then it is 0); 0 = no such report.
struct HidCaps {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::uint16_t input_report_length = 0;
  std::uint16_t output_report_length = 0;
  std::uint16_t feature_report_length = 0;
};

// How an interface is opened. A shared open coexists with other shared opens; an exclusive open
// needs the interface to itself.
enum class HidShare { kShared, kExclusive };

// Device strings are cut to what a 256-byte UTF-16 buffer holds with its terminator.
inline constexpr std::size_t kHidStringMaxChars = 127;

// What a backend does for one open HID interface. Called only through HidDevice, which has already
// checked the arguments. Every timed call returns within its time-out, with nothing left pending.
class HidConnection {
 public:
  virtual ~HidConnection() = default;
  virtual bool GetAttributes(HidAttributes& out) = 0;
  virtual bool GetCaps(HidCaps& out) = 0;
  virtual bool GetProductString(std::u16string& out) = 0;
  virtual bool GetManufacturerString(std::u16string& out) = 0;
  virtual IoResult SetFeature(std::span<const std::uint8_t> report, Millis timeout) = 0;
  virtual IoResult GetFeature(std::span<std::uint8_t> report, Millis timeout) = 0;
  virtual IoResult WriteReport(std::span<const std::uint8_t> report, Millis timeout) = 0;
  virtual IoResult ReadReport(std::span<std::uint8_t> report, Millis timeout) = 0;
};

// An open HID interface. Closing is the destructor (or Close, which may be called any number of
// times); every operation on a closed device fails without touching the system.
class HidDevice {
 public:
  HidDevice() = default;
  explicit HidDevice(std::unique_ptr<HidConnection> connection);
  HidDevice(HidDevice&&) noexcept = default;
  HidDevice& operator=(HidDevice&&) noexcept = default;

  bool IsOpen() const { return connection_ != nullptr; }
  void Close() { connection_.reset(); }

  bool GetAttributes(HidAttributes& out);
  bool GetCaps(HidCaps& out);
  bool GetProductString(std::u16string& out);
  bool GetManufacturerString(std::u16string& out);
  // `report` starts with the report ID byte. Lengths are checked against the caps before the
  // request goes out. `timeout` must be positive and at most kMaxTimeout.
  IoResult SetFeature(std::span<const std::uint8_t> report, Millis timeout);
  IoResult GetFeature(std::span<std::uint8_t> report, Millis timeout);
  IoResult WriteReport(std::span<const std::uint8_t> report, Millis timeout);
  IoResult ReadReport(std::span<std::uint8_t> report, Millis timeout);

  static constexpr Millis kMaxTimeout{600'000};

 private:
  enum class Kind { kInput, kOutput, kFeature };
  IoError CheckRequest(std::size_t length, Kind kind, Millis timeout);

  std::unique_ptr<HidConnection> connection_;
  bool caps_known_ = false;
  HidCaps caps_;
};

}  // namespace halvorn
