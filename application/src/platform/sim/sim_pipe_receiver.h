#pragma once

// The E089 receiver below version 0x110 and its block bootloader (vendor 0x7A5E, product 0xE08A),
// written from the device side with a decoder of its own. The bootloader has one bulk OUT pipe
// (0x02) for commands and data and one bulk IN pipe (0x81) for its answers:
//
// | OUT bytes | effect                                                   | answer on IN          |
// |-----------|----------------------------------------------------------|-----------------------|
// | 01 xx     | version                                                  | 2 bytes: major, minor |
// | 02 BB     | write block BB; then 8 pieces of 64 bytes                | 1 ack byte, and one   |
// |           | follow, the block is programmed after the last            | after each piece      |
// | 03 PP     | page PP mod 8 of block bank x 32 + PP / 8                 | 64 bytes              |
// | 04 NN     | erase blocks 0 to NN                                      | 1 byte                |
// | 06 BK     | bank register = BK (0 or 1)                               | none                  |
// | 07 xx     | finish: restart                                           | none                  |
//
// The flash comes holding old firmware (no byte erased); flash bits can only be cleared by
// writing, erasing sets them. An IN transfer with no answer waiting is never completed (the host's
// time-out ends it). Anything else stalls: an unknown command, a command while an answer is still
// unread, a piece of the wrong size, a transfer on the wrong pipe, an answer bigger than the host's
// buffer (it is dropped), a page read sooner than 50 ms after its request, and a write or page
// request for a block the host must leave alone (53 to 57, and 60 on).

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "firmware/image_marker.h"
#include "platform/sim/sim_app_device.h"

namespace halvorn::sim {

// The bootloader's decoder and flash, without any notion of a bus.
class PipeBootloaderTarget {
 public:
  static constexpr std::uint8_t kInPipe = 0x81;
  static constexpr std::uint8_t kOutPipe = 0x02;
  static constexpr std::size_t kFlashSize = 0x8000;
  static constexpr std::size_t kBlockSize = 512;

  static constexpr Millis kPagePause{50};

  PipeBootloaderTarget() : flash_(OldFirmware()) {}
  // What the flash holds before any erase: firmware of an earlier version, no byte of it 0xFF.
  static std::vector<std::uint8_t> OldFirmware();
  // Whether the host may write or read back this block.
  static bool IsOpenBlock(std::size_t block);

  SimInterface UsbInterface() const;
  SimReply BulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data);
  SimReply BulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data);
  // As after a restart: nothing pending, bank 0. The flash stays.
  void Reset();

  std::vector<std::uint8_t>& flash() { return flash_; }
  const std::vector<std::uint8_t>& flash() const { return flash_; }
  std::uint8_t bank() const { return bank_; }
  // The identity of the application in flash as the part's start-up reads it: only when its
  // marker's seal checks against flash, so that an image written in part or damaged never runs.
  std::optional<ImageIdentity> RunnableApplication() const;
  // Every OUT transfer as it came, for tests.
  const std::vector<std::vector<std::uint8_t>>& received() const { return received_; }
  std::size_t erase_count() const { return erase_count_; }
  // Blocks the host asked to write or read back but must leave alone, in request order.
  const std::vector<std::uint8_t>& refused_blocks() const { return refused_blocks_; }

  // The version reply (major, minor).
  std::array<std::uint8_t, 2> version{0x12, 0x03};
  // Time the part takes to program a block, charged to the last piece's transfer.
  Millis block_program_time{0};
  // Called (under the device's state lock) on the finishing command, and when a fault below makes
  // the device leave the bus.
  std::function<void()> on_finish;
  std::function<void()> on_leave;
  // Called for every OUT transfer before it is decoded (tests watch the host's progress).
  std::function<void(std::span<const std::uint8_t>)> on_out;
  // The bus's clock, for the page pause; without one the pause is not checked.
  std::function<Millis()> now;

  // Faults on request. Counts are 1-based.
  struct Faults {
    bool third_endpoint = false;              // an interrupt IN endpoint beside the two bulk pipes
    bool no_bulk_in = false;                  // the IN endpoint is an interrupt pipe
    bool no_bulk_out = false;                 // the OUT endpoint is an interrupt pipe
    bool two_bulk_in = false;                 // the second endpoint is a bulk IN pipe, no OUT
    bool one_endpoint = false;                // the IN endpoint alone
    std::size_t stall_transfer = 0;           // this transfer, either direction, stalls
    std::size_t silent_page = 0;              // this page request is never answered
    std::size_t short_page = 0;               // this page comes one byte short
    std::size_t silent_ack = 0;               // this acknowledgement never comes
    std::optional<std::uint8_t> stuck_block;  // this block keeps its erased value
    std::optional<std::uint8_t> leave_at_block;  // told to write this block, it leaves the bus
    Millis answer_delay{0};                      // every answer takes this long
  } faults;

 private:
  SimReply Command(std::span<const std::uint8_t> command);
  SimReply Piece(std::span<const std::uint8_t> piece);
  void Answer(std::vector<std::uint8_t> bytes) { answers_.push_back(std::move(bytes)); }
  void Ack();
  SimReply Stall();
  SimReply Refuse(std::size_t block);

  std::vector<std::uint8_t> flash_;
  std::deque<std::vector<std::uint8_t>> answers_;
  std::uint8_t bank_ = 0;
  std::optional<std::uint8_t> writing_;  // block whose pieces are coming
  std::size_t pieces_ = 0;
  std::array<std::uint8_t, kBlockSize> pending_block_{};
  std::vector<std::vector<std::uint8_t>> received_;
  std::size_t transfers_ = 0;
  std::size_t pages_ = 0;
  std::size_t acks_ = 0;
  std::size_t erase_count_ = 0;
  std::vector<std::uint8_t> refused_blocks_;
  std::optional<Millis> page_requested_at_;  // the waiting answer is a page asked for then
};

// The receiver in application mode, and its bootloader. The switch report on the control
// interface restarts it as the bootloader. Finished, the bootloader restarts in application mode
// with the version of the sealed image its flash now holds whole
// (PipeBootloaderTarget::RunnableApplication); without such an image of this product it comes
// back as the bootloader.
class SimPipeReceiver final : public SimAppModeDevice {
 public:
  SimPipeReceiver(SimHidIdentity identity, bool in_bootloader);

  std::vector<SimInterface> Interfaces() const override;
  SimReply HidSetFeature(std::size_t interface_index,
                         std::span<const std::uint8_t> report) override;
  SimReply UsbBulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data) override;
  SimReply UsbBulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data) override;

  bool in_bootloader() const { return in_bootloader_; }
  std::uint16_t version() const { return identity_.version; }
  PipeBootloaderTarget& bootloader() { return bootloader_; }

  // Receivers up to version 0x104 leave the bus without answering the switch request.
  bool restarts_before_answering;
  // How long the restarts take on the bus; a negative arrival leaves the device off the bus.
  Millis drop_after{100};  // after the switch's answer, or after the switch when there is none
  Millis bootloader_after{1500};
  Millis application_after{1500};

 protected:
  void EnterBootloader() override;

 private:
  void Finish();

  PipeBootloaderTarget bootloader_;
  bool in_bootloader_;
};

// The model of the E089 at `version` when that version is below 0x110 (the receiver of this
// family), else null. Its bootloader takes 20 ms to program a block, so the demo shows each phase.
std::shared_ptr<SimPipeReceiver> MakePipeReceiver(std::uint16_t product_id, std::uint16_t version);

}  // namespace halvorn::sim
