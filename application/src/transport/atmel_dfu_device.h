#pragma once

// Atmel DFU bootloader of the USB microcontroller (vendor 0x03EB, product 0x2FF3 or 0x2FF4): the
// command set of Atmel's AVR DFU bootloaders carried in USB DFU 1.1 class requests on endpoint 0.
// The codec below is pure (bytes in, bytes out); CAtmelDfuDevice holds the conversation.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware/hex_readers.h"
#include "transport/seam/platform.h"
#include "transport/seam/usb_device.h"

namespace halvorn {
namespace atmel_dfu {

// DFU 1.1 class requests, all on endpoint 0 with wValue 0 and wIndex = interface number:
//
// | request       | bmRequestType | bRequest | wLength               | data stage               |
// |---------------|---------------|----------|-----------------------|--------------------------|
// | DFU_DNLOAD    | 0x21          | 1        | command block length  | host to device: block    |
// | DFU_UPLOAD    | 0xA1          | 2        | bytes wanted          | device to host: data     |
// | DFU_GETSTATUS | 0xA1          | 3        | 6                     | device to host: record   |
// | DFU_CLRSTATUS | 0x21          | 4        | 0                     | none                     |
// | DFU_ABORT     | 0x21          | 6        | 0                     | none                     |
inline constexpr std::uint8_t kRequestTypeOut = 0x21;  // class request to the interface, OUT
inline constexpr std::uint8_t kRequestTypeIn = 0xA1;   // class request to the interface, IN
inline constexpr std::uint8_t kRequestDnload = 1;
inline constexpr std::uint8_t kRequestUpload = 2;
inline constexpr std::uint8_t kRequestGetStatus = 3;
inline constexpr std::uint8_t kRequestClrStatus = 4;
inline constexpr std::uint8_t kRequestAbort = 6;
inline constexpr std::uint8_t kInterfaceNumber = 0;
// Every request gets this long; a chip erase answers "not done" rather than holding a request.
inline constexpr Millis kRequestTimeout{2000};

// Status record (GETSTATUS answer):
//
// | offset | size | field                    |
// |--------|------|--------------------------|
// | 0      | 1    | bStatus                  |
// | 1      | 3    | bwPollTimeout (ignored)  |
// | 4      | 1    | bState                   |
// | 5      | 1    | iString (ignored)        |
inline constexpr std::size_t kStatusRecordSize = 6;
inline constexpr std::size_t kStatusOffset = 0;
inline constexpr std::size_t kStateOffset = 4;
inline constexpr std::uint8_t kStatusOk = 0x00;
inline constexpr std::uint8_t kStatusErrNotDone = 0x09;
inline constexpr std::uint8_t kStateDfuIdle = 2;
inline constexpr std::uint8_t kStateDfuDnBusy = 4;

// Command blocks sent with DFU_DNLOAD (addresses 16-bit big-endian, SA first, EA last inclusive):
//
// | command             | bytes                                             | length   |
// |---------------------|---------------------------------------------------|----------|
// | chip erase          | 04 00 FF                                          | 3        |
// | start application   | 04 03 00, then a DNLOAD of length 0               | 3        |
// | select memory page  | 06 03 00 PP (64 KiB page; always 00 here)         | 4        |
// | read config byte    | 05 GG II, then GETSTATUS, then UPLOAD of 1 byte   | 3        |
// | read flash range    | 03 00 SA SA EA EA, then UPLOAD of EA-SA+1 bytes   | 6        |
// | program flash range | 01 00 SA SA EA EA, 26 x 00, data, 16 x 00         | N + 48   |
inline constexpr std::uint8_t kCommandProgram = 0x01;
inline constexpr std::uint8_t kCommandRead = 0x03;
inline constexpr std::uint8_t kCommandChip = 0x04;
inline constexpr std::uint8_t kCommandReadConfig = 0x05;
inline constexpr std::uint8_t kCommandSelectPage = 0x06;
inline constexpr std::uint8_t kChipErase = 0x00;
inline constexpr std::uint8_t kChipEraseAll = 0xFF;
inline constexpr std::uint8_t kChipStart = 0x03;
inline constexpr std::uint8_t kChipStartReset = 0x00;
inline constexpr std::uint8_t kMemoryFlash = 0x00;
inline constexpr std::uint8_t kSelectPageMemory = 0x03;
inline constexpr std::uint8_t kSelectPageFlash = 0x00;
// The program block puts its data behind a 32-byte header (6 command bytes, 26 zero bytes) and
// ends with 16 zero bytes where a DFU file would carry its suffix.
inline constexpr std::size_t kProgramHeaderSize = 32;
inline constexpr std::size_t kProgramTrailerSize = 16;
inline constexpr std::size_t kRangeCommandSize = 6;
// Programming and verification move at most this many data bytes per request.
inline constexpr std::size_t kBlockSize = 512;

// Configuration bytes (group, index) and what the identification expects:
//
// | GG II | meaning             | expected                        |
// |-------|---------------------|---------------------------------|
// | 00 00 | bootloader version  | read, not checked               |
// | 01 30 | manufacturer code   | 0x58                            |
// | 01 31 | family code         | 0x1E                            |
// | 01 60 | product name        | 0x94 (0x2FF3), 0x95 (0x2FF4)    |
// | 01 61 | product revision    | 0x88 (0x2FF3), 0x87 (0x2FF4)    |
struct ConfigByte {
  std::uint8_t group;
  std::uint8_t index;
};
inline constexpr ConfigByte kBootloaderVersion{0x00, 0x00};
inline constexpr ConfigByte kManufacturerCode{0x01, 0x30};
inline constexpr ConfigByte kFamilyCode{0x01, 0x31};
inline constexpr ConfigByte kProductName{0x01, 0x60};
inline constexpr ConfigByte kProductRevision{0x01, 0x61};
inline constexpr std::uint8_t kExpectedManufacturer = 0x58;
inline constexpr std::uint8_t kExpectedFamily = 0x1E;

// The two parts, by bootloader product id: flash geometry and the signature they answer with.
struct BootloaderPart {
  std::uint16_t product_id;
  std::uint16_t flash_size;
  std::uint16_t application_limit;  // first address of the bootloader section
  std::uint8_t product_name;
  std::uint8_t product_revision;
};
inline constexpr BootloaderPart kParts[] = {
    {0x2FF3, 0x4000, 0x3000, 0x94, 0x88},
    {0x2FF4, 0x8000, 0x7000, 0x95, 0x87},
};
const BootloaderPart* FindBootloaderPart(std::uint16_t product_id);

// Setup packets.
UsbSetupPacket DnloadSetup(std::uint16_t length);
UsbSetupPacket UploadSetup(std::uint16_t length);
UsbSetupPacket GetStatusSetup();
UsbSetupPacket ClrStatusSetup();
UsbSetupPacket AbortSetup();

// Command blocks.
std::array<std::uint8_t, 3> ChipEraseBlock();
std::array<std::uint8_t, 3> StartApplicationBlock();
std::array<std::uint8_t, 4> SelectPageBlock(std::uint8_t page);
std::array<std::uint8_t, 3> ReadConfigBlock(ConfigByte config);
std::array<std::uint8_t, kRangeCommandSize> ReadRangeBlock(std::uint16_t first, std::uint16_t last);
// `data` holds 1 to kBlockSize bytes for the addresses first .. first + size - 1, which must stay
// within 16 bits; anything else gives an empty block.
std::vector<std::uint8_t> ProgramBlock(std::uint16_t first, std::span<const std::uint8_t> data);

struct DfuStatus {
  std::uint8_t status = 0;
  std::uint8_t state = 0;
};
// The record must be exactly kStatusRecordSize bytes.
std::optional<DfuStatus> DecodeStatus(std::span<const std::uint8_t> record);

}  // namespace atmel_dfu

// One Atmel DFU bootloader, opened through the platform's USB services. Used on the upgrade
// worker only, in the order Open, ReadDfuHexImage, Erase, Program, Verify, StartApplication,
// Close. Every operation answers true on success; raw transfers answer byte counts.
class CAtmelDfuDevice {
 public:
  CAtmelDfuDevice(Platform& platform, std::uint16_t bootloader_product_id);
  ~CAtmelDfuDevice() { Close(); }
  CAtmelDfuDevice(const CAtmelDfuDevice&) = delete;
  CAtmelDfuDevice& operator=(const CAtmelDfuDevice&) = delete;

  // Opens the bootloader's interface path and makes sure it is the part this object was made for.
  bool Open(const std::string& path);
  void Close() { usb_.Close(); }
  bool IsOpen() const { return usb_.IsOpen(); }

  // Builds the flat image of flash size from HEX text; fails unless 0 < H < application limit.
  bool ReadDfuHexImage(std::span<const std::uint8_t> text);
  bool Erase();
  // Advance `percent` from its present value towards `end`, block by block.
  bool Program(std::atomic<std::int32_t>& percent, std::int32_t end);
  bool Verify(std::atomic<std::int32_t>& percent, std::int32_t end);
  bool StartApplication();

  // Bytes moved; 0 on failure or time-out; -1 when the device is not open. A request with no data
  // stage moves 0 bytes on success too, so the helpers judge those by their outcome instead.
  int ControlTransfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer,
                      Millis timeout = atmel_dfu::kRequestTimeout);
  int Download(std::span<const std::uint8_t> block);
  int Upload(std::span<std::uint8_t> buffer);
  bool GetStatus(std::uint8_t* status, std::uint8_t* state);
  bool Abort();
  bool ReadConfigByte(atmel_dfu::ConfigByte config, std::uint8_t& value);
  bool SelectPage(std::uint8_t page);

  std::uint16_t bootloader_product_id() const { return product_id_; }
  std::uint16_t flash_size() const { return image_.size; }
  std::uint16_t application_limit() const { return image_.limit; }
  std::uint16_t start_address() const { return kStartAddress; }
  const DfuImage& image() const { return image_; }

 private:
  static constexpr std::uint16_t kStartAddress = 0;

  // The outcome of one request, for those whose byte count cannot tell success from failure.
  IoResult Request(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer);
  bool RequestWithoutData(const UsbSetupPacket& setup);

  Platform& platform_;
  const std::uint16_t product_id_;
  const atmel_dfu::BootloaderPart* part_;  // null for a product id that is no known part
  UsbDevice usb_;
  DfuImage image_;
  bool image_loaded_ = false;  // Program and Verify need an image that read completely
};

}  // namespace halvorn
