/*
 * Drives an Atmel DFU bootloader over USB control transfers. The atmel_dfu helpers build setup
 * packets and command blocks and decode the status record. CAtmelDfuDevice uses them to identify a
 * bootloader, erase the chip, program and verify the loaded image block by block while moving a
 * shared percentage, and start the application. Open must succeed and ReadDfuHexImage must load an
 * image before Program or Verify can work. The part description, found by product id at
 * construction, sizes the image and gates Open.
 */
#include "transport/atmel_dfu_device.h"

#include <algorithm>

#include "devices/device_identification.h"

namespace halvorn {
namespace atmel_dfu {
namespace {

constexpr std::uint8_t High(std::uint16_t value) {
  return static_cast<std::uint8_t>(value >> 8);
}
constexpr std::uint8_t Low(std::uint16_t value) {
  return static_cast<std::uint8_t>(value);
}

UsbSetupPacket Setup(std::uint8_t request_type, std::uint8_t request, std::uint16_t length) {
  // Value is 0, and the fixed interface number goes in the index field.
  return {request_type, request, 0, kInterfaceNumber, length};
}

}  // namespace

const BootloaderPart* FindBootloaderPart(std::uint16_t product_id) {
  // Linear search; null means the id is not a known bootloader part.
  for (const BootloaderPart& part : kParts)
    if (part.product_id == product_id) return &part;
  return nullptr;
}

UsbSetupPacket DnloadSetup(std::uint16_t length) {
  return Setup(kRequestTypeOut, kRequestDnload, length);
}
UsbSetupPacket UploadSetup(std::uint16_t length) {
  return Setup(kRequestTypeIn, kRequestUpload, length);
}
UsbSetupPacket GetStatusSetup() {
  return Setup(kRequestTypeIn, kRequestGetStatus, static_cast<std::uint16_t>(kStatusRecordSize));
}
UsbSetupPacket ClrStatusSetup() {
  return Setup(kRequestTypeOut, kRequestClrStatus, 0);
}
UsbSetupPacket AbortSetup() {
  return Setup(kRequestTypeOut, kRequestAbort, 0);
}

std::array<std::uint8_t, 3> ChipEraseBlock() {
  return {kCommandChip, kChipErase, kChipEraseAll};
}

std::array<std::uint8_t, 3> StartApplicationBlock() {
  return {kCommandChip, kChipStart, kChipStartReset};
}

std::array<std::uint8_t, 4> SelectPageBlock(std::uint8_t page) {
  return {kCommandSelectPage, kSelectPageMemory, kSelectPageFlash, page};
}

std::array<std::uint8_t, 3> ReadConfigBlock(ConfigByte config) {
  return {kCommandReadConfig, config.group, config.index};
}

std::array<std::uint8_t, kRangeCommandSize> ReadRangeBlock(std::uint16_t first,
                                                           std::uint16_t last) {
  return {kCommandRead, kMemoryFlash, High(first), Low(first), High(last), Low(last)};
}

std::vector<std::uint8_t> ProgramBlock(std::uint16_t first, std::span<const std::uint8_t> data) {
  // The range check runs in size_t, so first 0xFFF0 with 32 bytes (last 0x1000F) is refused
  // instead of wrapping; empty or oversized data is also refused.
  if (data.empty() || data.size() > kBlockSize || first + data.size() - 1 > 0xFFFF) return {};
  // The range is inclusive: first 0x0100 with 64 bytes gives last 0x013F.
  const auto last = static_cast<std::uint16_t>(first + data.size() - 1);
  // The block is zero-filled, so any header bytes after the six command bytes, and the trailer,
  // stay zero.
  std::vector<std::uint8_t> block(kProgramHeaderSize + data.size() + kProgramTrailerSize, 0x00);
  const std::uint8_t command[] = {kCommandProgram, kMemoryFlash, High(first),
                                  Low(first),      High(last),   Low(last)};
  std::copy(std::begin(command), std::end(command), block.begin());
  std::copy(data.begin(), data.end(), block.begin() + kProgramHeaderSize);
  return block;
}

std::optional<DfuStatus> DecodeStatus(std::span<const std::uint8_t> record) {
  if (record.size() != kStatusRecordSize) return std::nullopt;
  return DfuStatus{record[kStatusOffset], record[kStateOffset]};
}

}  // namespace atmel_dfu

namespace {

using namespace atmel_dfu;

// A chip erase takes a while; the bootloader answers "not done" meanwhile. We look again after
// each pause and give up at the answer after the last pause.
constexpr Millis kErasePollPause{150};
constexpr int kMaxErasePauses = 100;

// The blocks of programming and verification: from the start address up to and including H.
template <typename Visit>
bool ForEachBlock(std::uint16_t start, std::uint16_t highest, Visit&& visit) {
  // A 32-bit counter, so a highest of 0xFFFF ends the loop instead of wrapping to 0.
  for (std::uint32_t first = start; first <= highest;) {
    // Blocks are kBlockSize long except the last: start 0 and highest 2 × kBlockSize give two full
    // blocks and then one of a single byte.
    const std::size_t length = std::min<std::size_t>(highest - first + 1, kBlockSize);
    if (!visit(static_cast<std::uint16_t>(first), length)) return false;
    first += static_cast<std::uint32_t>(length);
  }
  return true;
}

// The shared percentage moves by a fixed step per block, computed in single precision as the
// window has always shown it. The step over-counts the last, partial block, so the running value
// is held at the end value rather than running past it.
class PercentStepper {
 public:
  PercentStepper(std::atomic<std::int32_t>& percent, std::int32_t end, std::uint16_t start,
                 std::uint16_t highest)
      : percent_(percent),
        end_(static_cast<float>(end)),
        running_(static_cast<float>(percent.load())),
        step_((end_ - running_) / static_cast<float>(highest - start) *
              static_cast<float>(kBlockSize)) {}

  void Advance() {
    running_ += step_;
    // The clamp follows the step's sign, so a falling percentage also stops at the end value.
    const float shown = step_ >= 0 ? std::min(running_, end_) : std::max(running_, end_);
    percent_.store(static_cast<std::int32_t>(shown));
  }

 private:
  std::atomic<std::int32_t>& percent_;
  const float end_;
  float running_;
  const float step_;
};

}  // namespace

CAtmelDfuDevice::CAtmelDfuDevice(Platform& platform, std::uint16_t bootloader_product_id)
    : platform_(platform),
      product_id_(bootloader_product_id),
      part_(FindBootloaderPart(bootloader_product_id)),
      image_(part_ != nullptr ? part_->flash_size : 0,
             part_ != nullptr ? part_->application_limit : 0) {}

IoResult CAtmelDfuDevice::Request(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer) {
  if (!usb_.IsOpen()) return IoResult::Fail(IoError::kDisconnected);
  return usb_.ControlTransfer(setup, buffer, kRequestTimeout);
}

bool CAtmelDfuDevice::RequestWithoutData(const UsbSetupPacket& setup) {
  return Request(setup, {}).ok();
}

int CAtmelDfuDevice::ControlTransfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer,
                                     Millis timeout) {
  // Returns -1 when not open and 0 on any other failure, including a setup length that differs
  // from the buffer. Callers compare the count with the size they expect.
  if (!usb_.IsOpen()) return -1;
  if (setup.length != buffer.size()) return 0;
  const IoResult result = usb_.ControlTransfer(setup, buffer, timeout);
  return result.ok() ? static_cast<int>(result.bytes) : 0;
}

int CAtmelDfuDevice::Download(std::span<const std::uint8_t> block) {
  // wLength is 16 bits, so anything longer is refused.
  if (block.size() > 0xFFFF) return 0;
  // Copied because ControlTransfer takes a writable buffer.
  std::vector<std::uint8_t> buffer(block.begin(), block.end());
  return ControlTransfer(DnloadSetup(static_cast<std::uint16_t>(buffer.size())), buffer);
}

int CAtmelDfuDevice::Upload(std::span<std::uint8_t> buffer) {
  if (buffer.size() > 0xFFFF) return 0;
  return ControlTransfer(UploadSetup(static_cast<std::uint16_t>(buffer.size())), buffer);
}

bool CAtmelDfuDevice::GetStatus(std::uint8_t* status, std::uint8_t* state) {
  std::array<std::uint8_t, kStatusRecordSize> record{};
  if (ControlTransfer(GetStatusSetup(), record) != static_cast<int>(kStatusRecordSize))
    return false;
  const auto decoded = DecodeStatus(record);
  if (!decoded) return false;
  // A non-zero status is cleared; the clear's own outcome is not judged, as the protocol's hosts
  // never could (a request without data moves 0 bytes either way) — a part that refuses the clear
  // while it is busy erasing must still be polled on.
  if (decoded->status != kStatusOk) RequestWithoutData(ClrStatusSetup());
  if (status != nullptr) *status = decoded->status;
  if (state != nullptr) *state = decoded->state;
  return true;
}

bool CAtmelDfuDevice::Abort() {
  return RequestWithoutData(AbortSetup());
}

bool CAtmelDfuDevice::ReadConfigByte(ConfigByte config, std::uint8_t& value) {
  // The command is downloaded whole, the status must be OK, and then exactly one byte is uploaded.
  if (Download(ReadConfigBlock(config)) != 3) return false;
  // Starts at 0xFF so nothing reads as OK unless GetStatus wrote it.
  std::uint8_t status = 0xFF;
  if (!GetStatus(&status, nullptr) || status != kStatusOk) return false;
  std::array<std::uint8_t, 1> answer{};
  if (Upload(answer) != 1) return false;
  value = answer[0];
  return true;
}

bool CAtmelDfuDevice::SelectPage(std::uint8_t page) {
  return Download(SelectPageBlock(page)) == 4;
}

bool CAtmelDfuDevice::Open(const std::string& path) {
  // Any earlier handle is released first; an unknown product id opens nothing.
  Close();
  if (part_ == nullptr) return false;
  usb_ = platform_.OpenUsb(path);
  if (!usb_.IsOpen()) return false;

  const auto identify = [&] {
    UsbDeviceDescriptor descriptor{};
    if (!usb_.GetDeviceDescriptor(descriptor)) return false;
    const auto word = [&](std::size_t offset) {
      // Descriptor words are little-endian.
      return static_cast<std::uint16_t>(descriptor[offset] | descriptor[offset + 1] << 8);
    };
    if (word(kDescriptorVendorOffset) != kAtmelVendorId ||
        word(kDescriptorProductOffset) != product_id_)
      return false;
    UsbInterfaceSettings settings;
    if (!usb_.QueryInterfaceSettings(settings) || settings.interface_number != kInterfaceNumber)
      return false;
    Abort();  // whatever the bootloader was doing; its answer does not matter
    std::uint8_t status = 0xFF, state = 0xFF;
    // After the abort the bootloader must report OK and idle.
    if (!GetStatus(&status, &state) || status != kStatusOk || state != kStateDfuIdle) return false;
    std::uint8_t value = 0;
    // Only proves the bootloader answers; the version value is not checked.
    if (!ReadConfigByte(kBootloaderVersion, value)) return false;
    if (!ReadConfigByte(kManufacturerCode, value) || value != kExpectedManufacturer) return false;
    if (!ReadConfigByte(kFamilyCode, value) || value != kExpectedFamily) return false;
    if (!ReadConfigByte(kProductName, value) || value != part_->product_name) return false;
    return ReadConfigByte(kProductRevision, value) && value == part_->product_revision;
  };
  if (identify()) return true;
  // Released at once, so that a probe for the other part can open the same device next.
  Close();
  return false;
}

bool CAtmelDfuDevice::ReadDfuHexImage(std::span<const std::uint8_t> text) {
  // The flag is reset on every call, so a failed read leaves Program and Verify refusing.
  image_loaded_ = part_ != nullptr && halvorn::ReadDfuHexImage(text, image_);
  return image_loaded_;
}

bool CAtmelDfuDevice::Erase() {
  if (Download(ChipEraseBlock()) != 3) return false;
  int pauses = 0;
  for (;;) {
    std::uint8_t status = 0xFF, state = 0xFF;
    // Each not-done answer while busy costs one 150 ms pause, up to 100 pauses. The 101st not-done
    // answer fails, after about 15 s of pauses.
    if (!GetStatus(&status, &state)) return false;
    if (status != kStatusErrNotDone) {
      if (status != kStatusOk || state != kStateDfuIdle) return false;
      break;
    }
    if (state != kStateDfuDnBusy || pauses == kMaxErasePauses) return false;
    ++pauses;
    platform_.clock().Sleep(kErasePollPause);
  }
  // After the erase come two config reads, a select of page 0 and a read command over
  // [kStartAddress, limit - 1]. Only the acceptance and the status are checked; no data is
  // uploaded.
  std::uint8_t value = 0;
  if (!ReadConfigByte(kManufacturerCode, value) || !ReadConfigByte(kFamilyCode, value))
    return false;
  if (!SelectPage(0)) return false;
  const auto last = static_cast<std::uint16_t>(image_.limit - 1);
  if (Download(ReadRangeBlock(kStartAddress, last)) != static_cast<int>(kRangeCommandSize))
    return false;
  std::uint8_t status = 0xFF, state = 0xFF;
  return GetStatus(&status, &state) && (status == kStatusOk || state == kStateDfuIdle);
}

bool CAtmelDfuDevice::Program(std::atomic<std::int32_t>& percent, std::int32_t end) {
  if (!image_loaded_) return false;
  // Built before any transfer, so the step is based on the percentage as it stands now.
  PercentStepper stepper(percent, end, kStartAddress, image_.highest);
  if (!SelectPage(0)) return false;
  // The loop stops at the first failed download, leaving the percentage where the last good block
  // put it.
  const bool written =
      ForEachBlock(kStartAddress, image_.highest, [&](std::uint16_t first, std::size_t length) {
        const auto block = ProgramBlock(first, std::span(image_.bytes).subspan(first, length));
        // A download counts only if every byte of header, data and trailer went through.
        if (Download(block) != static_cast<int>(length + kProgramHeaderSize + kProgramTrailerSize))
          return false;
        stepper.Advance();
        return true;
      });
  if (!written) return false;
  // Snaps to the end value exactly, whatever the steps added up to.
  percent.store(end);
  std::uint8_t value = 0;
  // The first read's result is ignored; Program's result rests on the second.
  ReadConfigByte(kManufacturerCode, value);
  return ReadConfigByte(kFamilyCode, value);
}

bool CAtmelDfuDevice::Verify(std::atomic<std::int32_t>& percent, std::int32_t end) {
  if (!image_loaded_) return false;
  // Bytes outside the blocks read stay 0xFF and take part in the final whole-buffer comparison.
  std::vector<std::uint8_t> read_back(image_.size, 0xFF);
  PercentStepper stepper(percent, end, kStartAddress, image_.highest);
  if (!SelectPage(0)) return false;
  const bool read =
      ForEachBlock(kStartAddress, image_.highest, [&](std::uint16_t first, std::size_t length) {
        const auto last = static_cast<std::uint16_t>(first + length - 1);
        // Each block takes a read command for its inclusive range, an upload of exactly its length
        // into the matching slice, then an OK and idle status.
        if (Download(ReadRangeBlock(first, last)) != static_cast<int>(kRangeCommandSize))
          return false;
        if (Upload(std::span(read_back).subspan(first, length)) != static_cast<int>(length))
          return false;
        std::uint8_t status = 0xFF, state = 0xFF;
        if (!GetStatus(&status, &state) || status != kStatusOk || state != kStateDfuIdle)
          return false;
        stepper.Advance();
        return true;
      });
  if (!read) return false;
  percent.store(end);
  return read_back == image_.bytes;
}

bool CAtmelDfuDevice::StartApplication() {
  // The start block must be accepted whole before the empty download is sent.
  if (Download(StartApplicationBlock()) != 3) return false;
  // The part resets once this empty download completes.
  return RequestWithoutData(DnloadSetup(0));
}

}  // namespace halvorn
