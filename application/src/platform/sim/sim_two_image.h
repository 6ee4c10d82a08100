#pragma once

// Simulated products with two programmable parts (E088, E08B, E08E, E08F). In application mode
// the core part takes legacy DFU packets through HID output reports; the USB part sits behind an
// Atmel 0x2FF4 bootloader reached by the switch report. Written from the device side, with a
// reassembly, SLIP decoder and packet checks of its own:
//
// | report (ID first)              | taken as                                               |
// |--------------------------------|--------------------------------------------------------|
// | output 0E NN <NN bytes> pad    | NN (0..30) bytes of the SLIP stream                    |
// | feature set 0D MM 00 00        | MM = 01: a transfer begins, 00: it ended               |
// | feature get 0D                 | answers 0D MM 00 00                                    |
// | feature set 0B A5              | restart into the bootloader (on either collection)     |
//
// Reports count only while feature 0x0D is 01, and 00 before the stop packet leaves the transfer
// unfinished. Each frame (END, escaped bytes, END; after the announcement, bytes before the first
// END are dropped) must hold a 4-byte header whose bytes sum to 0, with the CRC and reliable bits
// set, packet type 14 and a length that matches; a CRC-16/CCITT-FALSE (low byte first) over header
// and payload; the sequence number 1 on the start packet and one more (modulo 8) on each later
// packet, with acknowledgement = sequence + 1. Packets go start, init (its fixed fields as the
// host writes them), data (at most 252 image bytes each)..., stop; the data must add up to the
// start packet's application size, and at stop their CRC-16 must equal the init block's. Anything
// else leaves the core part invalid until the next start packet.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sim/sim_app_device.h"
#include "platform/sim/sim_atmel_dfu.h"

namespace halvorn::sim {

// The core part's receiving side, without any notion of a bus.
class LegacyDfuCoreTarget {
 public:
  enum class State { kIdle, kReceiving, kValid, kInvalid };

  // The core part's memory: the application above the radio stack.
  static constexpr std::size_t kCapacity = 0x28000;

  // One output report as the host wrote it (report ID first). Answers whether it was well formed
  // as a report; what it carries is judged by the packet checks.
  bool TakeReport(std::span<const std::uint8_t> report);
  // Feature 0x0D: 01 announces a transfer (the stream starts over), 00 ends the announcement.
  void SetMode(std::uint8_t mode);
  std::uint8_t mode() const { return mode_; }

  State state() const { return state_; }
  const std::string& fault() const { return fault_; }  // why the part is invalid
  const std::vector<std::uint8_t>& memory() const { return memory_; }
  std::size_t packets() const { return packets_; }

 private:
  void TakeByte(std::uint8_t byte);
  void TakePacket(std::span<const std::uint8_t> packet);
  void Invalidate(std::string why);

  // SLIP decoder
  std::vector<std::uint8_t> frame_;
  bool escaped_ = false;
  bool discarding_ = true;  // until an END: bytes before the first END are not a frame
  // Transfer
  State state_ = State::kIdle;
  std::string fault_;
  std::uint8_t mode_ = 0;
  std::uint8_t last_sequence_ = 0;
  int next_packet_ = 0;  // 0 start, 1 init, 2 data or stop
  std::uint32_t application_size_ = 0;
  std::uint16_t image_crc_ = 0;
  std::vector<std::uint8_t> received_;
  std::vector<std::uint8_t> memory_;
  std::size_t packets_ = 0;
};

class SimTwoImageProduct final : public SimAppModeDevice {
 public:
  explicit SimTwoImageProduct(SimHidIdentity identity);

  std::vector<SimInterface> Interfaces() const override;
  SimReply HidSetFeature(std::size_t interface_index,
                         std::span<const std::uint8_t> report) override;
  SimReply HidGetFeature(std::size_t interface_index, std::span<std::uint8_t> report) override;
  SimReply HidWriteReport(std::size_t interface_index,
                          std::span<const std::uint8_t> report) override;
  SimReply UsbControl(const UsbSetupPacket& setup, std::span<std::uint8_t> data) override;

  LegacyDfuCoreTarget& core() { return core_; }
  AtmelDfuTarget& bootloader() { return bootloader_; }
  bool in_bootloader() const { return in_bootloader_; }
  std::uint16_t version() const { return identity_.version; }
  // Every output report and feature report the host sent, in order (for tests).
  const std::vector<std::vector<std::uint8_t>>& output_reports() const { return output_reports_; }
  const std::vector<std::vector<std::uint8_t>>& control_features() const {
    return control_features_;
  }

  // Called (under the state lock) for every output report before it is answered.
  std::function<void(std::span<const std::uint8_t>)> on_output_report;
  // Called (under the state lock) for every feature read before it is answered.
  std::function<void()> on_get_feature;

  Millis drop_after{100};
  Millis bootloader_after{1500};
  Millis application_after{1500};

  // Faults on request (report numbers are 1-based and count every output report).
  struct Faults {
    std::size_t failing_report = 0;       // this output report fails
    std::size_t silent_from_report = 0;   // from this output report on nothing completes
    std::size_t leave_bus_at_report = 0;  // the device drops off the bus after taking this one
    bool bootloader_never_appears = false;
  } faults;

 protected:
  void EnterBootloader() override;

 private:
  void StartApplication();

  LegacyDfuCoreTarget core_;
  AtmelDfuTarget bootloader_;
  bool in_bootloader_ = false;
  bool silent_ = false;
  std::vector<std::vector<std::uint8_t>> output_reports_;
  std::vector<std::vector<std::uint8_t>> control_features_;
};

bool IsTwoImageProduct(std::uint16_t product_id);
// The model of a two-image product at `version`, or null for any other product id. Its
// bootloader takes the time a real part takes.
std::shared_ptr<SimTwoImageProduct> MakeTwoImageProduct(std::uint16_t product_id,
                                                        std::uint16_t version);

}  // namespace halvorn::sim
