// A report-protocol bootloader that answers with arbitrary bytes: a whole upgrade conversation
// whose every input report comes from the fuzz input. Besides the sanitizers' checks, no buffer
// may grow past the region it belongs to. The replies' decoders on their own have a faster target
// (fuzz_report_protocol_replies).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/report_protocol_device.h"

namespace {

using namespace halvorn;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Input reports are taken from the fuzz data: a length byte, then that many bytes (cut to 65). An
// exhausted input reads as a device that stopped answering.
class ScriptedConnection final : public HidConnection {
 public:
  explicit ScriptedConnection(std::span<const std::uint8_t> script) : script_(script) {}
  bool GetAttributes(HidAttributes& out) override {
    out = {0x7A5E, 0xE072, 0x0100};
    return true;
  }
  bool GetCaps(HidCaps& out) override {
    out = {0xFF00, 0x01, 65, 65, 0};
    return true;
  }
  bool GetProductString(std::u16string&) override { return false; }
  bool GetManufacturerString(std::u16string&) override { return false; }
  IoResult SetFeature(std::span<const std::uint8_t>, Millis) override {
    return IoResult::Fail(IoError::kStall);
  }
  IoResult GetFeature(std::span<std::uint8_t>, Millis) override {
    return IoResult::Fail(IoError::kStall);
  }
  IoResult WriteReport(std::span<const std::uint8_t> report, Millis) override {
    Check(report.size() == report_protocol::kReportLength && report[0] == 0);
    return IoResult::Done(report.size());
  }
  IoResult ReadReport(std::span<std::uint8_t> report, Millis) override {
    if (script_.empty()) return IoResult::Fail(IoError::kTimeout);
    const std::size_t n = std::min<std::size_t>({script_[0], script_.size() - 1, report.size()});
    std::copy_n(script_.begin() + 1, n, report.begin());
    script_ = script_.subspan(1 + n);
    return IoResult::Done(n);
  }

 private:
  std::span<const std::uint8_t> script_;
};

class ScriptedPlatform final : public Platform {
 public:
  explicit ScriptedPlatform(std::span<const std::uint8_t> script) : script_(script) {}
  std::vector<std::string> EnumerateInterfaces(InterfaceClass) override { return {}; }
  HidDevice OpenHid(const std::string&, HidShare, IoError*) override {
    return HidDevice(std::make_unique<ScriptedConnection>(script_));
  }
  UsbDevice OpenUsb(const std::string&, IoError*) override { return {}; }
  void WatchDeviceChanges(DeviceChangeSink) override {}
  Clock& clock() override { return clock_; }

 private:
  std::span<const std::uint8_t> script_;
  VirtualClock clock_;
};

// Data for the start of the first unit of most regions a device can report, in two runs.
const std::string kImage =
    ":020000040000FA\r\n"
    ":10100000000102030405060708090A0B0C0D0E0F68\r\n"
    ":020000040800F2\r\n"
    ":04000000DEADBEEFC4\r\n"
    ":00000001FF\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScriptedPlatform platform(std::span(data, size));
  CReportProtocolDevice device(platform);
  if (!device.Open("scripted")) return 0;
  for (const MemoryRegion& region : device.device_regions())
    Check(region.buffer.empty() ||
          region.buffer.size() ==
              std::size_t{region.end_unit - region.first_unit} * device.unit_size());
  std::atomic<std::int32_t> percent{20};
  const bool loaded = device.ReadRegionHexImage(
      std::span(reinterpret_cast<const std::uint8_t*>(kImage.data()), kImage.size()));
  if (loaded && device.EraseApplication() && device.ProgramRegions(percent, 49)) {
    Check(percent == 49);
    percent = 50;
    device.VerifyRegions(percent, 98);
  }
  Check(percent >= 20 && percent <= 98);
  for (std::size_t k = 0; k < device.device_regions().size(); ++k) {
    const MemoryRegion& region = device.device_regions()[k];
    Check(region.buffer.size() ==
          (region.kind == kRegionKindProgrammable
               ? std::size_t{region.end_unit - region.first_unit} * device.unit_size()
               : 0));
  }
  return 0;
}
