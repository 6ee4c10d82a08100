#pragma once

// The block bootloader of the E089 receiver before version 0x110 (vendor 0x7A5E, product 0xE08A):
// one bulk OUT pipe for 2-byte commands and 64-byte data pieces, one bulk IN pipe for the answers.
// The codec below is pure (bytes in, bytes out); CPipeChannel holds the conversation.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "firmware/hex_readers.h"
#include "transport/seam/platform.h"
#include "transport/seam/usb_device.h"

namespace halvorn {
namespace pipe {

// clang-format off
// Commands, each one 2-byte transfer on the OUT pipe (code, parameter):
//
// | code | command     | parameter                       | then                                   |
// |------|-------------|---------------------------------|----------------------------------------|
// | 0x01 | GetVersion  | 0                               | IN 2 bytes: major, minor               |
// | 0x02 | WriteBlock  | block number                    | IN 1 ack; 8 x (OUT 64 bytes, IN 1 ack) |
// | 0x03 | ReadPage    | (block x 8 + page) mod 256      | IN 64 bytes: the page                  |
// | 0x04 | EraseBlocks | the erase parameter             | IN 1 byte                              |
// | 0x06 | SelectBank  | 1 for blocks from 32 on, else 0 | nothing                                |
// | 0x07 | Finish      | 0                               | nothing: the device restarts           |
// clang-format on
inline constexpr std::uint8_t kGetVersion = 0x01;
inline constexpr std::uint8_t kWriteBlock = 0x02;
inline constexpr std::uint8_t kReadPage = 0x03;
inline constexpr std::uint8_t kEraseBlocks = 0x04;
inline constexpr std::uint8_t kSelectBank = 0x06;
inline constexpr std::uint8_t kFinish = 0x07;
inline constexpr std::size_t kCommandSize = 2;
using Command = std::array<std::uint8_t, kCommandSize>;

// Flash geometry: 64 blocks of 512 bytes, each written as 8 pieces and read as 8 pages of 64.
inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kPieceSize = 64;
inline constexpr std::size_t kPiecesPerBlock = kBlockSize / kPieceSize;
inline constexpr std::size_t kPageSize = 64;
inline constexpr std::size_t kPagesPerBlock = kBlockSize / kPageSize;
inline constexpr std::size_t kBlockTotal = kPipeImageSize / kBlockSize;  // 64
inline constexpr std::uint8_t kBlockCount = 60;                          // blocks 0 to 59 are used
inline constexpr std::uint8_t kEraseParameter = 59;
inline constexpr std::uint8_t kBankSize = 32;  // blocks per bank
// Blocks 53 to 57 are skipped: never written, never read back.
inline constexpr std::uint8_t kFirstSkippedBlock = 53;
inline constexpr std::uint8_t kLastSkippedBlock = 57;

inline constexpr std::size_t kAckSize = 1;
// Version reply: major then minor; the oldest bootloader that takes this conversation is 12 01.
inline constexpr std::size_t kVersionSize = 2;
inline constexpr std::uint8_t kMinimumMajor = 0x12;
inline constexpr std::uint8_t kMinimumMinor = 0x01;

inline constexpr std::uint16_t kVendorId = 0x7A5E;
inline constexpr std::uint16_t kBootloaderProductId = 0xE08A;
inline constexpr std::size_t kEndpointCount = 2;

// Every transfer gets this long.
inline constexpr Millis kTransferTimeout{1000};
// The bootloader needs this long after a page request before the page can be read.
inline constexpr Millis kPagePause{50};

Command GetVersionCommand();
Command WriteBlockCommand(std::uint8_t block);
Command ReadPageCommand(std::uint8_t block, std::uint8_t page);
Command EraseBlocksCommand();
Command SelectBankCommand(std::uint8_t block);
Command FinishCommand();

bool IsSkippedBlock(std::uint8_t block);
// The version reply must be exactly kVersionSize bytes and at least 12 01.
bool VersionAccepted(std::span<const std::uint8_t> reply);

}  // namespace pipe

// The block bootloader, opened through the platform's USB services. Used on the upgrade worker
// only, in the order Open, ReadPipeHexImage, EraseBlocks, ProgramBlocks, VerifyBlocks, Finish,
// Close. Every operation answers true on success.
class CPipeChannel {
 public:
  explicit CPipeChannel(Platform& platform) : platform_(platform) {}
  ~CPipeChannel() { Close(); }
  CPipeChannel(const CPipeChannel&) = delete;
  CPipeChannel& operator=(const CPipeChannel&) = delete;

  // Opens the path and makes sure it is the bootloader: identity, the two bulk pipes, version.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return usb_.IsOpen(); }

  // One bulk transfer each. A read succeeds when at least one byte came, a write when every byte
  // went; a transfer that timed out has been cancelled and reaped when these return.
  bool ReadPipe(std::span<std::uint8_t> buffer, std::size_t* received = nullptr,
                Millis timeout = pipe::kTransferTimeout);
  bool WritePipe(std::span<const std::uint8_t> buffer, Millis timeout = pipe::kTransferTimeout);

  bool ReadPipeHexImage(std::span<const std::uint8_t> text);
  bool EraseBlocks();
  // Advance `percent` from its present value to `end` in 64 equal steps, one per block.
  bool ProgramBlocks(std::atomic<std::int32_t>& percent, std::int32_t end);
  bool VerifyBlocks(std::atomic<std::int32_t>& percent, std::int32_t end);
  bool Finish();

  // `data` and `buffer` must be exactly one block.
  bool WriteBlock(std::uint8_t block, std::span<const std::uint8_t> data);
  bool ReadBlock(std::uint8_t block, std::span<std::uint8_t> buffer);

  std::uint16_t vendor_id() const { return vendor_id_; }
  std::uint16_t product_id() const { return product_id_; }
  std::uint8_t in_pipe() const { return in_pipe_; }
  std::uint8_t out_pipe() const { return out_pipe_; }
  const PipeImage& image() const { return image_; }

 private:
  bool Send(const pipe::Command& command) { return WritePipe(command); }
  bool ReadAck();
  // Blocks that carry data for the device: not flagged, not all erased.
  bool Carries(std::uint8_t block) const;
  std::span<const std::uint8_t> Block(std::uint8_t block) const;
  template <typename Visit>
  bool StepThroughBlocks(std::atomic<std::int32_t>& percent, std::int32_t end, Visit&& visit);

  Platform& platform_;
  UsbDevice usb_;
  std::uint16_t vendor_id_ = 0;
  std::uint16_t product_id_ = 0;
  std::uint8_t in_pipe_ = 0;
  std::uint8_t out_pipe_ = 0;
  PipeImage image_{};
  bool image_loaded_ = false;  // programming and verification need an image that read completely
};

}  // namespace halvorn
