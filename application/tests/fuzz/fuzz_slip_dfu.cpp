// The package family's receive side on arbitrary device answers: the SLIP decoder and every reply
// decoder on the raw bytes, then a whole handshake and transfer against a HID bootloader whose
// input reports come from the input.
//
// Report stream: one length byte per input report, then that many bytes (at most 64) after the
// report ID. Length 0xFF is a read that times out, 0xFE a device that is gone; the end of the
// input is a device that stops answering.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transport/seam/clock.h"
#include "transport/seam/platform.h"
#include "transport/slip_dfu_codec.h"
#include "transport/slip_dfu_transport.h"

namespace {

using halvorn::HidAttributes;
using halvorn::HidCaps;
using halvorn::IoError;
using halvorn::IoResult;
using halvorn::Millis;

// Aborts rather than returning, so the fuzzer records each broken rule as a crash together with
// the input that caused it.
void Check(bool condition) {
  if (!condition) std::abort();
}

// The length-byte value that stands for a read that times out; a timeout mark is used up by that
// one read.
constexpr std::uint8_t kTimeoutMark = 0xFF;
// The length-byte value that stands for a device that is gone; it is never used up, so every later
// read also reports the device disconnected.
constexpr std::uint8_t kGoneMark = 0xFE;

// A HID connection whose input reports come from the fuzz stream; writes are only checked, because
// every reply the transport sees comes from the input.
class ReplayConnection final : public halvorn::HidConnection {
 public:
  ReplayConnection(std::span<const std::uint8_t> stream, halvorn::Clock& clock)
      : stream_(stream), clock_(clock) {}
  bool GetAttributes(HidAttributes& out) override {
    out = {halvorn::kSlipDfuVendorId, halvorn::kSlipDfuProductIds[0], 0x0100};
    return true;
  }
  bool GetCaps(HidCaps& out) override {
    out = {0xFF00, 0x01, halvorn::kSlipReportLength, halvorn::kSlipReportLength, 0};
    return true;
  }
  bool GetProductString(std::u16string&) override { return false; }
  bool GetManufacturerString(std::u16string&) override { return false; }
  // Feature reports stall in both directions, so the conversation can only run over output and
  // input reports.
  IoResult SetFeature(std::span<const std::uint8_t>, Millis) override {
    return IoResult::Fail(IoError::kStall);
  }
  IoResult GetFeature(std::span<std::uint8_t>, Millis) override {
    return IoResult::Fail(IoError::kStall);
  }
  // Each write must be a full report that starts with the SLIP report ID; it is accepted whole and
  // has no effect on the replies.
  IoResult WriteReport(std::span<const std::uint8_t> report, Millis) override {
    Check(report.size() == halvorn::kSlipReportLength && report[0] == halvorn::kSlipReportId);
    return IoResult::Done(report.size());
  }
  // Example: the stream {3, a, b, c, 0xFF} first fills bytes 1 to 3 with a, b and c, zeroes the
  // rest and returns 4; the next read uses up 0xFF and fails with a timeout. A length past the end
  // is cut back, so {5, a} gives just a.
  IoResult ReadReport(std::span<std::uint8_t> report, Millis timeout) override {
    Check(report.size() == halvorn::kSlipReportLength);
    if (stream_.empty() || stream_[0] == kTimeoutMark) {
      if (!stream_.empty()) stream_ = stream_.subspan(1);
      // The full timeout is slept on the platform's clock, so time measured on that clock passes
      // as it would for a real timeout.
      clock_.Sleep(timeout);
      return IoResult::Fail(IoError::kTimeout);
    }
    if (stream_[0] == kGoneMark) return IoResult::Fail(IoError::kDisconnected);
    const std::size_t length =
        std::min({std::size_t{stream_[0]}, halvorn::kSlipReportPayload, stream_.size() - 1});
    // Zeroing first keeps bytes from an earlier, longer report out of this one.
    std::fill(report.begin(), report.end(), std::uint8_t{0});
    std::copy_n(stream_.begin() + 1, length, report.begin() + 1);
    stream_ = stream_.subspan(1 + length);
    return IoResult::Done(1 + length);
  }

 private:
  std::span<const std::uint8_t> stream_;
  halvorn::Clock& clock_;
};

// OpenHid returns, for any path, a new connection over the whole stream, so a device that is
// opened again replays from the first byte; all connections share one clock.
class ReplayPlatform final : public halvorn::Platform {
 public:
  explicit ReplayPlatform(std::span<const std::uint8_t> stream) : stream_(stream) {}
  std::vector<std::string> EnumerateInterfaces(halvorn::InterfaceClass) override { return {}; }
  halvorn::HidDevice OpenHid(const std::string&, halvorn::HidShare, IoError*) override {
    return halvorn::HidDevice(std::make_unique<ReplayConnection>(stream_, clock_));
  }
  halvorn::UsbDevice OpenUsb(const std::string&, IoError*) override { return {}; }
  void WatchDeviceChanges(halvorn::DeviceChangeSink) override {}
  halvorn::Clock& clock() override { return clock_; }

 private:
  std::span<const std::uint8_t> stream_;
  halvorn::VirtualClock clock_;
};

// The 16-byte buffer is small, so long frames reach the decoder's capacity; the count must never
// pass it.
void DecodeRaw(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 16> buffer{};
  halvorn::CSlipDecoder decoder;
  decoder.buffer = buffer.data();
  decoder.capacity = static_cast<std::uint32_t>(buffer.size());
  for (std::uint8_t byte : bytes) {
    (void)halvorn::SlipDecodeByte(&decoder, byte);
    Check(decoder.count <= decoder.capacity);
  }
  using halvorn::DfuOpcode;
  // Any reply that one opcode recognises must also carry that opcode's success header and be
  // exactly that opcode's response length.
  for (DfuOpcode opcode : {DfuOpcode::kCreateObject, DfuOpcode::kSetReceiptInterval,
                           DfuOpcode::kCalculateChecksum, DfuOpcode::kExecuteObject,
                           DfuOpcode::kSelectObject, DfuOpcode::kGetMtu, DfuOpcode::kPing}) {
    if (halvorn::IsDfuResponse(bytes, opcode)) {
      Check(halvorn::HasSuccessHeader(bytes, opcode));
      Check(bytes.size() == halvorn::DfuResponseLength(opcode));
    }
  }
  // The remaining decoders run only to catch crashes and memory errors; their results are not
  // checked.
  halvorn::ObjectInfo info;
  (void)halvorn::DecodeObjectInfo(bytes, info);
  halvorn::ObjectChecksum checksum;
  (void)halvorn::DecodeChecksum(bytes, checksum);
  std::uint16_t mtu = 0;
  (void)halvorn::DecodeMtu(bytes, mtu);
  std::uint8_t id = 0;
  (void)halvorn::DecodePing(bytes, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  DecodeRaw(input);

  // Static, so the init packet and the firmware are built only once, not on every run.
  static const std::vector<std::uint8_t> init_packet(20, 0x11);
  static const std::vector<std::uint8_t> firmware = [] {
    std::vector<std::uint8_t> bytes(300);
    // Multiplying by 7 gives a pattern that wraps at 256; for example, byte 37 holds 259 mod 256,
    // which is 3.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    return bytes;
  }();
  ReplayPlatform platform(input);
  halvorn::CSlipDfuTransport transport(platform);
  // An input whose handshake fails ends the run here; a handshake that succeeds must have left a
  // nonzero MTU.
  if (!transport.Open("bootloader")) return 0;
  Check(transport.mtu() != 0);
  transport.init_packet = init_packet;
  transport.firmware = firmware;
  constexpr std::int32_t kStart = 10, kEnd = 90;
  std::atomic<std::int32_t> percent{kStart};
  (void)transport.Transfer(percent, kEnd);
  // Progress starts at 10 and may end anywhere from 10 up to one past kEnd.
  Check(percent >= kStart && percent <= kEnd + 1);
  return 0;
}
