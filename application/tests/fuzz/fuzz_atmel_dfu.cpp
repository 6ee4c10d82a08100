// The Atmel family's handling of device answers: the status decoder on the raw bytes, then a whole
// open, erase, program, verify and start against a bootloader whose answers come from the input.
//
// Answer stream, one entry per control request. A request that sends data takes one byte: below
// 0x80 it succeeds, 0xFF times out, anything else stalls. A request that reads data takes a length
// byte (0xFF time-out, 0xFE stall, 0xFD as many bytes as were asked for) and then that many bytes,
// cut to what was asked for. The end of the input is a device that stops answering.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/atmel_dfu_device.h"
#include "transport/seam/clock.h"
#include "transport/seam/platform.h"

namespace {

using halvorn::IoError;
using halvorn::IoResult;
using halvorn::Millis;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::uint16_t kProductId = 0x2FF4;
constexpr std::uint8_t kTimeoutMark = 0xFF;
constexpr std::uint8_t kStallMark = 0xFE;
constexpr std::uint8_t kWholeMark = 0xFD;
constexpr std::uint8_t kFailBit = 0x80;

class ReplayConnection final : public halvorn::UsbConnection {
 public:
  ReplayConnection(std::span<const std::uint8_t> stream, halvorn::Clock& clock)
      : stream_(stream), clock_(clock) {}
  bool GetDeviceDescriptor(halvorn::UsbDeviceDescriptor& out) override {
    out = {18,   1,    0x00, 0x02, 0, 0, 0, 32, 0xEB, 0x03, kProductId & 0xFF, kProductId >> 8,
           0x00, 0x10, 0,    0,    0, 1};
    return true;
  }
  bool QueryInterfaceSettings(halvorn::UsbInterfaceSettings& out) override {
    out = {0, 0};
    return true;
  }
  bool QueryPipe(std::uint8_t, halvorn::UsbPipe&) override { return false; }
  IoResult ControlTransfer(const halvorn::UsbSetupPacket& setup, std::span<std::uint8_t> data,
                           Millis timeout) override {
    Check(data.size() == setup.length);
    if (stream_.empty()) return TimedOut(timeout);
    const std::uint8_t mark = Take();
    if (mark == kTimeoutMark) return TimedOut(timeout);
    if (!setup.IsIn()) {
      if ((mark & kFailBit) != 0) return IoResult::Fail(IoError::kStall);
      return IoResult::Done(data.size());
    }
    if (mark == kStallMark) return IoResult::Fail(IoError::kStall);
    const std::size_t wanted = mark == kWholeMark ? data.size() : mark;
    const std::size_t length = std::min({wanted, data.size(), stream_.size()});
    std::copy_n(stream_.begin(), length, data.begin());
    stream_ = stream_.subspan(length);
    return IoResult::Done(length);
  }
  IoResult BulkWrite(std::uint8_t, std::span<const std::uint8_t>, Millis) override {
    return IoResult::Fail(IoError::kStall);
  }
  IoResult BulkRead(std::uint8_t, std::span<std::uint8_t>, Millis) override {
    return IoResult::Fail(IoError::kStall);
  }

 private:
  std::uint8_t Take() {
    const std::uint8_t byte = stream_[0];
    stream_ = stream_.subspan(1);
    return byte;
  }
  IoResult TimedOut(Millis timeout) {
    clock_.Sleep(timeout);
    return IoResult::Fail(IoError::kTimeout);
  }

  std::span<const std::uint8_t> stream_;
  halvorn::Clock& clock_;
};

class ReplayPlatform final : public halvorn::Platform {
 public:
  explicit ReplayPlatform(std::span<const std::uint8_t> stream) : stream_(stream) {}
  std::vector<std::string> EnumerateInterfaces(halvorn::InterfaceClass) override { return {}; }
  halvorn::HidDevice OpenHid(const std::string&, halvorn::HidShare, IoError*) override {
    return {};
  }
  halvorn::UsbDevice OpenUsb(const std::string&, IoError*) override {
    return halvorn::UsbDevice(std::make_unique<ReplayConnection>(stream_, clock_));
  }
  void WatchDeviceChanges(halvorn::DeviceChangeSink) override {}
  halvorn::Clock& clock() override { return clock_; }

 private:
  std::span<const std::uint8_t> stream_;
  halvorn::VirtualClock clock_;
};

// 0x240 bytes from address 0: two blocks, the second one partial.
std::vector<std::uint8_t> HexImage() {
  std::string text;
  for (unsigned address = 0; address < 0x240; address += 0x20) {
    unsigned sum = 0x20 + (address >> 8) + (address & 0xFF);
    char line[80];
    std::snprintf(line, sizeof line, ":20%04X00", address);
    text += line;
    for (unsigned i = 0; i < 0x20; ++i) {
      const unsigned byte = (address + i) * 5 & 0xFF;
      std::snprintf(line, sizeof line, "%02X", byte);
      text += line;
      sum += byte;
    }
    std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += line;
  }
  text += ":00000001FF\r\n";
  return {text.begin(), text.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (const auto status = halvorn::atmel_dfu::DecodeStatus(input))
    Check(size == halvorn::atmel_dfu::kStatusRecordSize);

  static const std::vector<std::uint8_t> hex = HexImage();
  ReplayPlatform platform(input);
  halvorn::CAtmelDfuDevice device(platform, kProductId);
  if (!device.Open("bootloader")) return 0;
  Check(device.ReadDfuHexImage(hex));
  constexpr std::int32_t kStart = 5, kProgrammed = 60, kVerified = 95;
  std::atomic<std::int32_t> percent{kStart};
  if (!device.Erase()) return 0;
  if (!device.Program(percent, kProgrammed)) return 0;
  Check(percent == kProgrammed);
  if (!device.Verify(percent, kVerified)) return 0;
  Check(percent == kVerified);
  (void)device.StartApplication();
  return 0;
}
