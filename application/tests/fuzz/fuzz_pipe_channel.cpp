// Drives the pipe channel through a whole conversation with a bootloader whose every answer comes
// from the fuzzer: its endpoints, the outcome of each OUT transfer, and the length, bytes and
// timing of each IN answer. Besides the sanitizers' checks, the shared percentage must stay
// between its start and end values, and a verification can only pass on the image's own bytes.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/sim/sim_bus.h"
#include "transport/pipe_channel.h"

namespace {

using namespace halvorn;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

class FuzzedBootloader final : public sim::SimDevice {
 public:
  explicit FuzzedBootloader(std::span<const std::uint8_t> script) : script_(script) {
    interface_.interface_class = InterfaceClass::kUsbDevice;
    interface_.path_core = "USB#VID_7A5E&PID_E08A";
    interface_.descriptor = {18, 1, 0, 2, 0xFF, 0, 0, 64, 0x5E, 0x7A, 0x8A, 0xE0, 0, 1, 1, 2, 0, 1};
    const std::uint8_t shape = Next();
    const std::uint8_t count = shape & 0x03;
    for (std::uint8_t i = 0; i < count; ++i) {
      const std::uint8_t endpoint = Next();
      interface_.pipes.push_back({static_cast<UsbPipeType>(endpoint & 0x03), endpoint});
    }
    interface_.settings = {0, (shape & 0x04) != 0 ? count : std::uint8_t{2}};
  }

  std::vector<sim::SimInterface> Interfaces() const override { return {interface_}; }

  // The bytes of every page answer, in order.
  std::vector<std::uint8_t> pages;

  sim::SimReply UsbBulkWrite(std::uint8_t, std::span<const std::uint8_t> data) override {
    page_requested_ = data.size() == 2 && data[0] == pipe::kReadPage;
    const std::uint8_t outcome = Next();
    if (outcome == 0xFE) return sim::SimReply::Fail(IoError::kStall);
    if (outcome == 0xFD) return sim::SimReply::Done(data.size() - 1);
    return sim::SimReply::Done(data.size());
  }

  sim::SimReply UsbBulkRead(std::uint8_t, std::span<std::uint8_t> data) override {
    const std::uint8_t header = Next();
    if (header == 0xFF) return sim::SimReply::Never();
    if (header == 0xFE) return sim::SimReply::Fail(IoError::kStall);
    // A device never delivers more than the transfer's buffer holds.
    const std::size_t n = std::min<std::size_t>(header & 0x7F, data.size());
    for (std::size_t i = 0; i < n; ++i) data[i] = Next();
    if (page_requested_) pages.insert(pages.end(), data.begin(), data.begin() + n);
    return sim::SimReply::Done(n, Millis((header & 0x80) != 0 ? 999 : 0));
  }

 private:
  std::uint8_t Next() {
    if (at_ >= script_.size()) return 0xFF;  // a device that has nothing more to say
    return script_[at_++];
  }

  std::span<const std::uint8_t> script_;
  std::size_t at_ = 0;
  sim::SimInterface interface_;
  bool page_requested_ = false;
};

// Data in block 0 and in block 33 (bank 1); the rest erased.
std::vector<std::uint8_t> ImageText() {
  return std::vector<std::uint8_t>({':', '0', '4', '0', '0', '0', '0', '0',  '0', '0', '1', '0',
                                    '2', '0', '3', '0', '4', 'F', '2', '\n', ':', '0', '2', '4',
                                    '2', '0', '0', '0', '0', '0', '0', '0',  '0', 'B', 'C', '\n',
                                    ':', '0', '0', '0', '0', '0', '0', '0',  '1', 'F', 'F', '\n'});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VirtualClock clock;
  sim::SimBus bus(clock);
  auto device = std::make_shared<FuzzedBootloader>(std::span(data, size));
  bus.Attach(device);
  CPipeChannel channel(bus);
  if (!channel.Open(bus.PathsOf(*device).at(0))) return 0;
  Check(channel.in_pipe() != 0 && channel.out_pipe() != 0);
  Check(channel.ReadPipeHexImage(ImageText()));
  if (!channel.EraseBlocks()) return 0;
  std::atomic<std::int32_t> percent{20};
  const bool programmed = channel.ProgramBlocks(percent, 39);
  Check(percent >= 20 && percent <= 39);
  if (!programmed) return 0;
  Check(percent == 39);
  percent = 40;
  const bool verified = channel.VerifyBlocks(percent, 98);
  Check(percent >= 40 && percent <= 98);
  if (verified) {
    // Only whole pages holding the image's own bytes pass: blocks 0 and 33, in that order.
    auto lock = device->LockState();
    const auto image = std::span(channel.image());
    Check(device->pages.size() == 2 * pipe::kBlockSize);
    Check(
        std::equal(device->pages.begin(), device->pages.begin() + pipe::kBlockSize, image.begin()));
    Check(std::equal(device->pages.begin() + pipe::kBlockSize, device->pages.end(),
                     image.begin() + 33 * pipe::kBlockSize));
  }
  channel.Finish();
  return 0;
}
