/*
 * Models the receiver's block bootloader from the device side, and the receiver that switches into
 * it. PipeBootloaderTarget decodes each bulk OUT transfer as a two-byte command or, after a write
 * command, as one 64-byte piece of that block. It queues its answers for the bulk IN pipe, which
 * hands out one per read. Any stall drops the queued answers, the pending page time and the block
 * being written. SimPipeReceiver passes USB requests to the target only in bootloader mode and
 * moves between modes with the bus's Restart; the target reaches the bus only through the
 * on_leave, on_finish and now callbacks that the receiver sets.
 */
#include "platform/sim/sim_pipe_receiver.h"

#include <algorithm>
#include <cstdio>

#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_image_seal.h"
#include "platform/sim/sim_products.h"

namespace halvorn::sim {
namespace {

// The bootloader's own reading of the wire; see the table in the header.
constexpr std::uint8_t kOpVersion = 0x01;
constexpr std::uint8_t kOpWrite = 0x02;
constexpr std::uint8_t kOpReadPage = 0x03;
constexpr std::uint8_t kOpErase = 0x04;
constexpr std::uint8_t kOpBank = 0x06;
constexpr std::uint8_t kOpFinish = 0x07;
constexpr std::size_t kCommandLength = 2;
constexpr std::size_t kPieceLength = 64;
// 512 / 64 gives 8 pieces per block, and 0x8000 / 512 gives 64 blocks (kBlocks).
constexpr std::size_t kPiecesPerBlock = PipeBootloaderTarget::kBlockSize / kPieceLength;
constexpr std::size_t kBlocks = PipeBootloaderTarget::kFlashSize / PipeBootloaderTarget::kBlockSize;
constexpr std::size_t kBlocksPerBank = 32;
constexpr std::size_t kFirstSkippedBlock = 53;
constexpr std::size_t kLastSkippedBlock = 57;
constexpr std::size_t kUsedBlocks = 60;
constexpr std::uint8_t kAckByte = 0x00;
constexpr std::uint16_t kVendor = 0x7A5E;
constexpr std::uint16_t kBootloaderProduct = 0xE08A;
constexpr std::uint16_t kReceiverProduct = 0xE089;
constexpr std::uint16_t kLastVersionOfFamily = 0x010F;
constexpr std::uint16_t kLastUnansweringVersion = 0x0104;
constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;

}  // namespace

SimInterface PipeBootloaderTarget::UsbInterface() const {
  SimInterface i;
  i.interface_class = InterfaceClass::kUsbDevice;
  char core[32];
  std::snprintf(core, sizeof core, "USB#VID_%04X&PID_%04X", kVendor, kBootloaderProduct);
  i.path_core = core;
  // Full-speed vendor-class device, control endpoint of 64 bytes, one configuration.
  const auto low = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  const auto high = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  i.descriptor = {18,
                  1,
                  0x00,
                  0x02,
                  0xFF,
                  0x00,
                  0x00,
                  64,
                  low(kVendor),
                  high(kVendor),
                  low(kBootloaderProduct),
                  high(kBootloaderProduct),
                  0x00,
                  0x01,
                  1,
                  2,
                  0,
                  1};
  // Faults reshape the endpoint list the host enumerates. With two_bulk_in, the second endpoint
  // takes IN address 0x82 in place of the OUT pipe. one_endpoint leaves the IN endpoint alone, and
  // third_endpoint appends an interrupt endpoint at 0x83.
  i.pipes = {{static_cast<UsbPipeType>(faults.no_bulk_in ? kInterrupt : kBulk), kInPipe},
             {static_cast<UsbPipeType>(faults.no_bulk_out ? kInterrupt : kBulk),
              faults.two_bulk_in ? std::uint8_t{0x82} : kOutPipe}};
  if (faults.one_endpoint) i.pipes.pop_back();
  if (faults.third_endpoint) i.pipes.push_back({static_cast<UsbPipeType>(kInterrupt), 0x83});
  // The second field is the endpoint count, so it follows whatever the faults left.
  i.settings = {0, static_cast<std::uint8_t>(i.pipes.size())};
  return i;
}

std::vector<std::uint8_t> PipeBootloaderTarget::OldFirmware() {
  std::vector<std::uint8_t> flash(kFlashSize);
  // Bit 7 is always clear, so a write over it without an erase leaves a difference.
  for (std::size_t i = 0; i < kFlashSize; ++i) flash[i] = static_cast<std::uint8_t>(i * 5 % 0x7F);
  return flash;
}

bool PipeBootloaderTarget::IsOpenBlock(std::size_t block) {
  // Blocks 0 to 52, 58 and 59 are open; for example, blocks 55 and 60 are not.
  return block < kUsedBlocks && (block < kFirstSkippedBlock || block > kLastSkippedBlock);
}

std::optional<ImageIdentity> PipeBootloaderTarget::RunnableApplication() const {
  // An image starts at address 0 and its seal covers it from there, the erased blocks it passes
  // over included; blocks from 60 on belong to no image.
  return SealedImageIn(std::span<const std::uint8_t>(flash_).first(kUsedBlocks * kBlockSize));
}

void PipeBootloaderTarget::Reset() {
  answers_.clear();
  page_requested_at_.reset();
  bank_ = 0;
  writing_.reset();
  pieces_ = 0;
}

SimReply PipeBootloaderTarget::Stall() {
  // After a stall the host starts over: unread answers are lost, and a block whose pieces were
  // coming needs its write command again. The bank is kept.
  answers_.clear();
  page_requested_at_.reset();
  writing_.reset();
  return SimReply::Fail(IoError::kStall);
}

SimReply PipeBootloaderTarget::Refuse(std::size_t block) {
  // Recorded before stalling, so tests can see which forbidden block the host asked for.
  refused_blocks_.push_back(static_cast<std::uint8_t>(block));
  return Stall();
}

void PipeBootloaderTarget::Ack() {
  // Acknowledgements count from 1, so silent_ack = 3 drops the third; the default 0 never matches.
  if (++acks_ != faults.silent_ack) Answer({kAckByte});
}

SimReply PipeBootloaderTarget::BulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data) {
  // Every OUT transfer is recorded and shown to on_out before any check, stalled ones included.
  received_.emplace_back(data.begin(), data.end());
  if (on_out) on_out(data);
  // transfers_ counts both directions, so stall_transfer picks the Nth transfer overall. An OUT
  // transfer while an answer is unread stalls, which also throws that answer away.
  if (++transfers_ == faults.stall_transfer || pipe_id != kOutPipe || !answers_.empty())
    return Stall();
  // While writing_ names a block, every OUT transfer is taken as its next piece and never as a
  // command.
  return writing_ ? Piece(data) : Command(data);
}

SimReply PipeBootloaderTarget::BulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data) {
  if (++transfers_ == faults.stall_transfer || pipe_id != kInPipe) return Stall();
  // With nothing to answer, the read hangs until the host's time-out.
  if (answers_.empty()) return SimReply::Never();
  // The page is not ready until the pause after its request has passed.
  if (page_requested_at_ && now && now() - *page_requested_at_ < kPagePause) return Stall();
  page_requested_at_.reset();
  const std::vector<std::uint8_t> answer = std::move(answers_.front());
  answers_.pop_front();
  // More than the host asked for is an overflow on the bus: the answer is lost.
  if (answer.size() > data.size()) return SimReply::Fail(IoError::kIo);
  std::copy(answer.begin(), answer.end(), data.begin());
  // answer_delay is charged to every answer delivered.
  return SimReply::Done(answer.size(), faults.answer_delay);
}

SimReply PipeBootloaderTarget::Command(std::span<const std::uint8_t> command) {
  if (command.size() != kCommandLength) return Stall();
  const std::uint8_t parameter = command[1];
  switch (command[0]) {
    // The parameter byte is ignored.
    case kOpVersion:
      Answer({version[0], version[1]});
      break;
    case kOpWrite:
      if (parameter >= kBlocks) return Stall();
      if (!IsOpenBlock(parameter)) return Refuse(parameter);
      // The write is accepted, but writing_ is not set and no ack is queued, because the device is
      // leaving the bus.
      if (faults.leave_at_block == parameter) {
        if (on_leave) on_leave();
        return SimReply::Done(command.size(), Millis(1));  // gone before the host hears of it
      }
      writing_ = parameter;
      pieces_ = 0;
      Ack();
      break;
    case kOpReadPage: {
      // For example, bank 1 and PP = 13 give block 32 + 13 / 8 = 33 and piece 13 % 8 = 5, starting
      // at byte 33 * 512 + 320.
      const std::size_t block = bank_ * kBlocksPerBank + parameter / kPiecesPerBlock;
      if (!IsOpenBlock(block)) return Refuse(block);
      // pages_ counts, from 1, only the requests that pass the block check. A silent page is
      // accepted with no answer, so the host's next read hangs.
      if (++pages_ == faults.silent_page) break;
      // short_page sends 63 bytes in place of 64.
      const std::size_t length = kPieceLength - (pages_ == faults.short_page ? 1 : 0);
      const auto first =
          flash_.begin() + static_cast<std::ptrdiff_t>(block * kBlockSize +
                                                       parameter % kPiecesPerBlock * kPieceLength);
      Answer(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length)));
      // The request is stamped only when there is a clock; BulkRead holds the page back until
      // kPagePause has passed.
      if (now) page_requested_at_ = now();
      break;
    }
    case kOpErase: {
      // Erasing covers blocks 0 through NN, skipped blocks included: NN = 3 sets bytes 0 to 2047
      // to 0xFF.
      if (parameter >= kBlocks) return Stall();
      const auto end = flash_.begin() + static_cast<std::ptrdiff_t>((parameter + 1u) * kBlockSize);
      std::fill(flash_.begin(), end, 0xFF);
      ++erase_count_;
      Answer({kAckByte});
      break;
    }
    case kOpBank:
      // Only later page reads use the bank; no answer is queued.
      if (parameter > 1) return Stall();
      bank_ = parameter;
      break;
    case kOpFinish:
      Reset();
      if (on_finish) on_finish();
      break;
    default:
      return Stall();
  }
  // Commands complete at once, and the count is their two bytes whether or not they queued an
  // answer.
  return SimReply::Done(command.size());
}

SimReply PipeBootloaderTarget::Piece(std::span<const std::uint8_t> piece) {
  // A piece of any other size stalls, which also ends the block being written.
  if (piece.size() != kPieceLength) return Stall();
  // pieces_ is below 8 here, because it is reset on the eighth piece and on each write command, so
  // each piece lands inside the 512-byte staging buffer.
  std::copy(piece.begin(), piece.end(), pending_block_.begin() + pieces_ * kPieceLength);
  Millis takes{0};
  if (++pieces_ == kPiecesPerBlock) {
    const std::uint8_t block = *writing_;
    writing_.reset();
    // With stuck_block, the pieces are taken and acknowledged, but flash keeps what it held.
    if (faults.stuck_block != block) {
      auto cell = flash_.begin() + static_cast<std::ptrdiff_t>(block * kBlockSize);
      for (std::uint8_t byte : pending_block_) *cell++ &= byte;  // bits only go from 1 to 0
    }
    // Programming time falls on the eighth piece's transfer only; the other seven complete at
    // once.
    takes = block_program_time;
  }
  Ack();
  return SimReply::Done(piece.size(), takes);
}

// restarts_before_answering reads identity_, which the base has set, because `identity` has
// already been moved from by then.
SimPipeReceiver::SimPipeReceiver(SimHidIdentity identity, bool in_bootloader)
    : SimAppModeDevice(std::move(identity)),
      restarts_before_answering(identity_.version <= kLastUnansweringVersion),
      in_bootloader_(in_bootloader) {
  bootloader_.on_finish = [this] { Finish(); };
  bootloader_.on_leave = [this] {
    // The device leaves at once, and the negative arrival delay keeps it off the bus.
    if (bus() != nullptr) bus()->Restart(*this, Millis(0), Millis(-1));
  };
  // Without a bus, the clock reads 0.
  bootloader_.now = [this] { return bus() != nullptr ? bus()->clock().Now() : Millis(0); };
}

std::vector<SimInterface> SimPipeReceiver::Interfaces() const {
  // In bootloader mode the device shows only the bootloader's USB interface.
  if (in_bootloader_) return {bootloader_.UsbInterface()};
  return SimAppModeDevice::Interfaces();
}

SimReply SimPipeReceiver::HidSetFeature(std::size_t interface_index,
                                        std::span<const std::uint8_t> report) {
  if (in_bootloader_) return SimReply::Fail(IoError::kStall);
  const SimReply reply = SimAppModeDevice::HidSetFeature(interface_index, report);
  // A receiver that restarts before answering accepts the switch, but the host's request never
  // completes.
  if (reply.error == IoError::kNone && restarts_before_answering) return SimReply::Never();
  return reply;
}

SimReply SimPipeReceiver::UsbBulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data) {
  // Bulk transfers reach the bootloader only in bootloader mode.
  if (!in_bootloader_) return SimReply::Fail(IoError::kStall);
  return bootloader_.BulkWrite(pipe_id, data);
}

SimReply SimPipeReceiver::UsbBulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data) {
  if (!in_bootloader_) return SimReply::Fail(IoError::kStall);
  return bootloader_.BulkRead(pipe_id, data);
}

void SimPipeReceiver::EnterBootloader() {
  // A second switch request while already in bootloader mode does nothing.
  if (in_bootloader_) return;
  // Clears whatever a previous bootloader session left pending; the flash keeps its contents.
  bootloader_.Reset();
  in_bootloader_ = true;
  // With the defaults, a receiver that answers leaves switch_answer_delay + 100 ms after the
  // switch and comes back as the bootloader 1500 ms after that.
  const Millis off = restarts_before_answering ? drop_after : switch_answer_delay + drop_after;
  if (bus() != nullptr) bus()->Restart(*this, off, bootloader_after);
}

void SimPipeReceiver::Finish() {
  // The device stays in bootloader mode unless StartHeldApplication returns true for the image the
  // flash now holds.
  if (StartHeldApplication(bootloader_.RunnableApplication(), bootloader_after, application_after))
    in_bootloader_ = false;
}

std::shared_ptr<SimPipeReceiver> MakePipeReceiver(std::uint16_t product_id, std::uint16_t version) {
  const SimProduct* product = FindSimProduct(product_id);
  // Null unless the product ID is the E089's, the version is at most 0x010F, and the product is
  // known.
  if (product_id != kReceiverProduct || version > kLastVersionOfFamily || product == nullptr)
    return nullptr;
  auto device = std::make_shared<SimPipeReceiver>(ProductIdentity(*product, version), false);
  device->bootloader().block_program_time = Millis(20);
  return device;
}

}  // namespace halvorn::sim
