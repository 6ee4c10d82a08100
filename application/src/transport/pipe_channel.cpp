/*
 * Builds the two-byte commands of the block bootloader and carries out the conversation over one
 * bulk OUT and one bulk IN pipe. Open accepts a device only if its vendor and product IDs match,
 * it has two endpoints, it yields an IN and an OUT bulk pipe, and its version reply is at least 12
 * 01; any failure closes it again. ReadPipeHexImage fills image_ and sets image_loaded_, and
 * ProgramBlocks and VerifyBlocks both need that flag. Both go through StepThroughBlocks, which
 * walks blocks 0 to 59, visits only blocks that carry data and moves the caller's percentage.
 */
#include "transport/pipe_channel.h"

#include <algorithm>

namespace halvorn {
namespace pipe {

Command GetVersionCommand() {
  return {kGetVersion, 0};
}

Command WriteBlockCommand(std::uint8_t block) {
  return {kWriteBlock, block};
}

Command ReadPageCommand(std::uint8_t block, std::uint8_t page) {
  // The index is truncated to a byte, so bank selection tells the halves apart: block 40, page 3
  // gives 323, sent as 67, and block 32, page 0 is sent as 0.
  return {kReadPage, static_cast<std::uint8_t>(block * kPagesPerBlock + page)};
}

Command EraseBlocksCommand() {
  return {kEraseBlocks, kEraseParameter};
}

Command SelectBankCommand(std::uint8_t block) {
  // Block 31 selects bank 0 and block 32 selects bank 1.
  return {kSelectBank, static_cast<std::uint8_t>(block >= kBankSize ? 1 : 0)};
}

Command FinishCommand() {
  return {kFinish, 0};
}

bool IsSkippedBlock(std::uint8_t block) {
  // Both ends count, so five blocks are skipped.
  return block >= kFirstSkippedBlock && block <= kLastSkippedBlock;
}

bool VersionAccepted(std::span<const std::uint8_t> reply) {
  if (reply.size() != kVersionSize) return false;
  // 12 01 and 13 00 pass, while 12 00 and 11 FF fail.
  return reply[0] > kMinimumMajor || (reply[0] == kMinimumMajor && reply[1] >= kMinimumMinor);
}

}  // namespace pipe

using namespace pipe;

void CPipeChannel::Close() {
  // Zeroed pipe IDs make ReadPipe and WritePipe refuse to work until the next successful Open.
  vendor_id_ = 0;
  product_id_ = 0;
  in_pipe_ = 0;
  out_pipe_ = 0;
  usb_.Close();
}

bool CPipeChannel::ReadPipe(std::span<std::uint8_t> buffer, std::size_t* received, Millis timeout) {
  if (!usb_.IsOpen() || buffer.empty() || in_pipe_ == 0) return false;
  const IoResult result = usb_.BulkRead(in_pipe_, buffer, timeout);
  // The byte count is reported even when the transfer failed.
  if (received != nullptr) *received = result.bytes;
  return result.ok() && result.bytes > 0;
}

bool CPipeChannel::WritePipe(std::span<const std::uint8_t> buffer, Millis timeout) {
  if (!usb_.IsOpen() || buffer.empty() || out_pipe_ == 0) return false;
  const IoResult result = usb_.BulkWrite(out_pipe_, buffer, timeout);
  // A write that sends only part of the buffer counts as a failure.
  return result.ok() && result.bytes == buffer.size();
}

bool CPipeChannel::ReadAck() {
  // Only its arrival counts; the bootloader gives the byte no meaning we could check.
  std::array<std::uint8_t, kAckSize> ack{};
  return ReadPipe(ack);
}

bool CPipeChannel::Open(const std::string& path) {
  // Closing first clears the pipe IDs of an earlier device, which would otherwise pass the check
  // that both pipes were found.
  Close();
  usb_ = platform_.OpenUsb(path);
  if (!usb_.IsOpen()) return false;

  const auto identify = [&] {
    UsbDeviceDescriptor descriptor{};
    if (!usb_.GetDeviceDescriptor(descriptor)) return false;
    const auto word = [&](std::size_t offset) {
      // The descriptor stores each word low byte first.
      return static_cast<std::uint16_t>(descriptor[offset] | descriptor[offset + 1] << 8);
    };
    vendor_id_ = word(kDescriptorVendorOffset);
    product_id_ = word(kDescriptorProductOffset);
    if (vendor_id_ != kVendorId || product_id_ != kBootloaderProductId) return false;
    UsbInterfaceSettings settings;
    if (!usb_.QueryInterfaceSettings(settings) || settings.endpoint_count != kEndpointCount)
      return false;
    for (std::uint8_t i = 0; i < kEndpointCount; ++i) {
      UsbPipe pipe;
      if (!usb_.QueryPipe(i, pipe)) return false;
      // Only bulk pipes are recorded, and the direction picks the field. Two bulk pipes in the
      // same direction leave the other ID at 0, and the check below catches that.
      if (pipe.type != UsbPipeType::kBulk) continue;
      (pipe.IsIn() ? in_pipe_ : out_pipe_) = pipe.pipe_id;
    }
    if (in_pipe_ == 0 || out_pipe_ == 0) return false;
    std::array<std::uint8_t, kVersionSize> version{};
    std::size_t received = 0;
    // A reply of one byte leaves the minor unknown: that is no version we can accept.
    return Send(GetVersionCommand()) && ReadPipe(version, &received) &&
           VersionAccepted(std::span(version).first(received));
  };
  if (identify()) return true;
  Close();
  return false;
}

bool CPipeChannel::ReadPipeHexImage(std::span<const std::uint8_t> text) {
  // The flag follows the latest read, so a failed read after a good one clears it.
  image_loaded_ = halvorn::ReadPipeHexImage(text, image_);
  return image_loaded_;
}

bool CPipeChannel::EraseBlocks() {
  std::array<std::uint8_t, 1> reply{};
  // The content of the reply is not checked; only its arrival within the timeout counts.
  return Send(EraseBlocksCommand()) && ReadPipe(reply);
}

bool CPipeChannel::WriteBlock(std::uint8_t block, std::span<const std::uint8_t> data) {
  if (data.size() != kBlockSize || block >= kBlockTotal) return false;
  if (!Send(WriteBlockCommand(block)) || !ReadAck()) return false;
  // A block goes out as eight 64-byte pieces, each acknowledged before the next; any missing
  // acknowledgement stops the block.
  for (std::size_t at = 0; at < kBlockSize; at += kPieceSize)
    if (!WritePipe(data.subspan(at, kPieceSize)) || !ReadAck()) return false;
  return true;
}

bool CPipeChannel::ReadBlock(std::uint8_t block, std::span<std::uint8_t> buffer) {
  if (buffer.size() != kBlockSize || block >= kBlockTotal) return false;
  // The buffer is zeroed first, so a failed read never leaves data from an earlier block.
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  // SelectBank gets no answer, so the page requests follow it at once.
  if (!Send(SelectBankCommand(block))) return false;
  for (std::uint8_t page = 0; page < kPagesPerBlock; ++page) {
    if (!Send(ReadPageCommand(block, page))) return false;
    platform_.clock().Sleep(kPagePause);
    std::size_t received = 0;
    // A short page would leave zeros that could pass for data: only a whole page counts.
    if (!ReadPipe(buffer.subspan(page * kPageSize, kPageSize), &received) || received != kPageSize)
      return false;
  }
  return true;
}

std::span<const std::uint8_t> CPipeChannel::Block(std::uint8_t block) const {
  // Block n starts at byte n × 512; block 59 starts at 30208.
  return std::span(image_).subspan(block * kBlockSize, kBlockSize);
}

bool CPipeChannel::Carries(std::uint8_t block) const {
  const auto bytes = Block(block);
  return !IsSkippedBlock(block) &&
         std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; });
}

// The percentage moves by one 64th of the way per block, computed in single precision as the
// window has always shown it; the blocks beyond the block count take their steps first.
template <typename Visit>
bool CPipeChannel::StepThroughBlocks(std::atomic<std::int32_t>& percent, std::int32_t end,
                                     Visit&& visit) {
  if (!image_loaded_) return false;
  float running = static_cast<float>(percent.load());
  // Example: percent 10 and end 74 give a step of 1.0. The four advances for blocks 60 to 63 reach
  // 14 first, and then each block adds one.
  const float step = (static_cast<float>(end) - running) / static_cast<float>(kBlockTotal);
  const auto advance = [&] {
    running += step;
    percent.store(static_cast<std::int32_t>(running));
  };
  for (std::size_t i = kBlockCount; i < kBlockTotal; ++i) advance();
  for (std::uint8_t block = 0; block < kBlockCount; ++block) {
    // Blocks that carry nothing are not visited, but they still advance the percentage.
    if (Carries(block) && !visit(block)) return false;
    advance();
  }
  // Storing end exactly absorbs float rounding and the truncation of each stored value.
  percent.store(end);
  return true;
}

bool CPipeChannel::ProgramBlocks(std::atomic<std::int32_t>& percent, std::int32_t end) {
  return StepThroughBlocks(percent, end,
                           [&](std::uint8_t block) { return WriteBlock(block, Block(block)); });
}

bool CPipeChannel::VerifyBlocks(std::atomic<std::int32_t>& percent, std::int32_t end) {
  // One buffer is reused for every block; ReadBlock clears it each time.
  std::array<std::uint8_t, kBlockSize> read_back{};
  return StepThroughBlocks(percent, end, [&](std::uint8_t block) {
    if (!ReadBlock(block, read_back)) return false;
    const auto expected = Block(block);
    return std::equal(expected.begin(), expected.end(), read_back.begin());
  });
}

bool CPipeChannel::Finish() {
  // No reply is read, because the device restarts on this command.
  return Send(FinishCommand());
}

}  // namespace halvorn
