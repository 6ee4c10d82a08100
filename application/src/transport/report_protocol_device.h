#pragma once

// The report-protocol bootloader (vendor 0x7A5E, product 0xE06B or 0xE072): commands in 64-byte
// HID output reports, answers in 64-byte input reports. The device describes its own memory: a
// unit size, the largest data length per report and up to six regions. The codec below is pure
// (bytes in, bytes out); CReportProtocolDevice holds the conversation.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware/hex_readers.h"
#include "transport/seam/platform.h"

namespace halvorn {
namespace report_protocol {

// Every report is 65 bytes: report ID 0, then the 64-byte payload. Offsets below are payload
// offsets; multi-byte fields are little-endian.
inline constexpr std::size_t kReportLength = 65;
inline constexpr std::size_t kPayloadLength = 64;
inline constexpr std::uint8_t kReportId = 0;
using Report = std::array<std::uint8_t, kReportLength>;
using Payload = std::array<std::uint8_t, kPayloadLength>;

// Request payload:
//
// | offset     | size | field                                                        |
// |------------|------|--------------------------------------------------------------|
// | 0          | 1    | command                                                      |
// | 1          | 4    | address in units (WriteData, EndWrite, ReadData; else 0)     |
// | 5          | 1    | length n in bytes (WriteData, ReadData; else 0)              |
// | 6 .. 63-n  |      | zero                                                         |
// | 64-n .. 63 | n    | WriteData: the data, right-aligned                           |
inline constexpr std::size_t kCommandOffset = 0;
inline constexpr std::size_t kAddressOffset = 1;
inline constexpr std::size_t kLengthOffset = 5;
inline constexpr std::size_t kMaxDataLength = 58;

// | code | command   | answer     |
// |------|-----------|------------|
// | 0x02 | GetInfo   | info reply |
// | 0x04 | Erase     | none       |
// | 0x05 | WriteData | none       |
// | 0x06 | EndWrite  | none       |
// | 0x07 | ReadData  | data reply |
// | 0x08 | Complete  | none       |
inline constexpr std::uint8_t kGetInfo = 0x02;
inline constexpr std::uint8_t kErase = 0x04;
inline constexpr std::uint8_t kWriteData = 0x05;
inline constexpr std::uint8_t kEndWrite = 0x06;
inline constexpr std::uint8_t kReadData = 0x07;
inline constexpr std::uint8_t kComplete = 0x08;

// Info reply payload:
//
// | offset | size | field                                                      |
// |--------|------|------------------------------------------------------------|
// | 0      | 1    | 0x02                                                       |
// | 1      | 1    | max payload (data bytes per report)                        |
// | 2      | 1    | variant, 1 or 2                                            |
// | 3 + 9k | 1    | kind of region k (k = 0 to 5); 0xFF ends the list          |
// | 4 + 9k | 4    | first unit of region k                                     |
// | 8 + 9k | 4    | size of region k in units, taken as at most 0x0FFFFFFF     |
// | 57     | 1    | must be 0                                                  |
inline constexpr std::size_t kInfoMaxPayloadOffset = 1;
inline constexpr std::size_t kInfoVariantOffset = 2;
inline constexpr std::size_t kInfoRegionsOffset = 3;
inline constexpr std::size_t kRegionDescriptorSize = 9;
inline constexpr std::size_t kMaxRegions = 6;
inline constexpr std::size_t kInfoCheckOffset = 57;
inline constexpr std::uint8_t kRegionListEnd = 0xFF;
inline constexpr std::uint32_t kMaxRegionUnits = 0x0FFFFFFF;

// Every report read and write waits at most this long: the device answers at once or not at all.
inline constexpr Millis kRequestTimeout{5000};
// The info request after an erase is taken and answered once the flash is erased.
inline constexpr Millis kEraseTimeout{30000};
// A device is refused when its programmable regions would take more host memory than this; an
// image file (at most 0x220000 bytes of HEX text) could never fill them anyway.
inline constexpr std::uint64_t kMaxRegionBytes = 64u << 20;

// Data reply payload: offset 5 holds the count L; the data are the last L payload bytes.
inline constexpr std::size_t kDataLengthOffset = 5;

// The two variants: unit size, and the mark that must be cleared before an erase takes effect.
struct Variant {
  std::uint8_t id;
  std::uint8_t unit_size;
  std::uint32_t mark_address;  // in units
  std::uint32_t mark_length;   // in units; 2 bytes either way
};
inline constexpr Variant kVariants[] = {
    {1, 1, 0x081FFFF0, 2},
    {2, 2, 0x00029FF0, 1},
};
const Variant* FindVariant(std::uint8_t id);
// Writes go in chunks of a multiple of this many bytes.
inline constexpr std::uint8_t kAlignment = 4;
// Variant 2 keeps 24-bit words in 4 bytes; the fourth byte is not implemented in the part.
inline constexpr std::size_t kVariant2UnusedByte = 3;

struct RegionDescriptor {
  std::uint8_t kind = 0;
  std::uint32_t first_unit = 0;
  std::uint32_t size_units = 0;  // capped at kMaxRegionUnits
  friend bool operator==(const RegionDescriptor&, const RegionDescriptor&) = default;
};

struct InfoReply {
  std::uint8_t max_payload = 0;
  std::uint8_t variant = 0;
  std::uint8_t check = 0;  // byte 57
  std::vector<RegionDescriptor> regions;
};

Report CommandReport(std::uint8_t command);
Report ReadDataReport(std::uint32_t address, std::uint8_t length);
Report EndWriteReport(std::uint32_t address);
// `data` holds 1 to kMaxDataLength bytes; anything else gives nothing.
std::optional<Report> WriteDataReport(std::uint32_t address, std::span<const std::uint8_t> data);
// The WriteData report turned into EndWrite: command 0x06, length 0, the data area left as it is.
Report AsEndWrite(Report write);

// The payload of an input report: without its report ID byte when that is 0 (and more than that
// byte arrived), cut to the payload length. Empty when nothing arrived.
std::vector<std::uint8_t> ReportPayload(std::span<const std::uint8_t> report);
// A full payload starting with 0x02, its descriptors read up to the end marker.
std::optional<InfoReply> DecodeInfo(std::span<const std::uint8_t> payload);
// The data of a full payload, when its count is 1 to kMaxDataLength.
std::optional<std::span<const std::uint8_t>> DecodeData(std::span<const std::uint8_t> payload);

}  // namespace report_protocol

// One report-protocol bootloader, used on the upgrade worker only, in the order Open,
// ReadRegionHexImage, EraseApplication, ProgramRegions, VerifyRegions, Complete, Close. Every
// operation answers true on success. Progress targets move towards their end value while an
// operation works, never past it, and are set to it when the operation succeeds.
class CReportProtocolDevice {
 public:
  explicit CReportProtocolDevice(Platform& platform) : platform_(platform) {}
  ~CReportProtocolDevice() { Close(); }
  CReportProtocolDevice(const CReportProtocolDevice&) = delete;
  CReportProtocolDevice& operator=(const CReportProtocolDevice&) = delete;

  // Opens the bootloader at `path` for this object alone and learns its geometry.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return device_.IsOpen(); }

  bool GetInfo(report_protocol::InfoReply& info, Millis timeout = report_protocol::kRequestTimeout);
  bool SendReport(const report_protocol::Report& report,
                  Millis timeout = report_protocol::kRequestTimeout);
  // The next input report's payload (see report_protocol::ReportPayload).
  bool ReceiveReport(std::vector<std::uint8_t>& payload, Millis timeout);

  bool ReadMemory(std::uint32_t first, std::uint32_t end, std::vector<std::uint8_t>& out,
                  std::atomic<std::int32_t>& percent, std::int32_t end_percent);
  bool WriteMemory(std::uint32_t first, std::uint32_t end, std::span<const std::uint8_t> data,
                   std::atomic<std::int32_t>& percent, std::int32_t end_percent);

  // Fills the image regions, a copy of the device regions, from Intel HEX text.
  bool ReadRegionHexImage(std::span<const std::uint8_t> text);
  bool EraseApplication();
  bool ProgramRegions(std::atomic<std::int32_t>& percent, std::int32_t end_percent);
  bool VerifyRegions(std::atomic<std::int32_t>& percent, std::int32_t end_percent);
  // True once the device has taken the report, or has left the bus to restart.
  bool Complete();

  std::uint16_t vendor_id() const { return vendor_id_; }
  std::uint16_t product_id() const { return product_id_; }
  std::uint8_t variant() const { return variant_; }
  std::uint8_t max_payload() const { return max_payload_; }
  std::uint8_t unit_size() const { return unit_size_; }
  std::uint32_t mark_address() const { return mark_address_; }
  std::uint32_t mark_length() const { return mark_length_; }
  const std::vector<MemoryRegion>& device_regions() const { return device_regions_; }
  const std::vector<MemoryRegion>& image_regions() const { return image_regions_; }

 private:
  bool OpenChecked();
  bool PayloadUsable() const;

  Platform& platform_;
  HidDevice device_;
  std::uint16_t vendor_id_ = 0;
  std::uint16_t product_id_ = 0;
  std::uint8_t variant_ = 0;
  std::uint8_t max_payload_ = 0;
  std::uint8_t unit_size_ = 0;
  std::uint8_t alignment_ = report_protocol::kAlignment;
  std::uint32_t mark_address_ = 0;
  std::uint32_t mark_length_ = 0;
  std::vector<MemoryRegion> device_regions_;
  std::vector<MemoryRegion> image_regions_;
};

}  // namespace halvorn
