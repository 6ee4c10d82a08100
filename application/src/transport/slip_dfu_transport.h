#pragma once

// The package family's bootloader as a HID device with 64-byte input and output reports. Over the
// reports travel SLIP-framed requests and responses of an object-transfer protocol (wire format in
// transport/slip_dfu_codec.h): the init packet goes to the device as the command object, the
// firmware as a run of data objects, each checked by CRC-32 before it is executed. The device
// keeps partly transferred objects across restarts, so a transfer resumes where it stopped.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/seam/platform.h"
#include "transport/slip_dfu_codec.h"

namespace halvorn {

// HID report framing. An encoded packet is cut into pieces of up to 64 bytes, each sent as one
// 65-byte output report (report ID 0, then the piece, then padding the device ignores because the
// packet ends at its END byte). Each input report carries bytes of a response after its ID byte.
//
// | byte  | output report           | input report             |
// |-------|-------------------------|--------------------------|
// | 0     | report ID 0             | report ID (dropped)      |
// | 1..64 | SLIP bytes, then zeros  | SLIP bytes; after END the rest of the report is ignored |
inline constexpr std::size_t kSlipReportLength = 65;
inline constexpr std::size_t kSlipReportPayload = 64;
inline constexpr std::uint8_t kSlipReportId = 0;
// Every report read and write waits at most this long; a time-out cancels and reaps the request.
inline constexpr Millis kSlipIoTimeout{1300};
// Pause after each data packet: the device writes its flash while the host waits.
inline constexpr Millis kSlipDataPacketPause{20};
// Responses are decoded into a buffer of this size.
inline constexpr std::size_t kSlipReceiveBuffer = 128;
// The largest packet that buffer can hold, in its worst SLIP form, spans this many reports. A
// device that keeps sending reports beyond that without ending a packet is not answering.
inline constexpr int kSlipMaxReportsPerPacket = static_cast<int>(
    (SlipEncodedCapacity(kSlipReceiveBuffer) + kSlipReportPayload - 1) / kSlipReportPayload);

// Identity the bootloader must have.
inline constexpr std::uint16_t kSlipDfuVendorId = 0x7A5E;
inline constexpr std::uint16_t kSlipDfuProductIds[] = {0xE06E, 0xE070, 0xE096, 0xE099, 0xE09A};
// The smallest MTU that leaves room for one data byte in a write packet.
inline constexpr std::uint16_t kSlipMinimumMtu = 5;

class CSlipDfuTransport {
 public:
  explicit CSlipDfuTransport(Platform& platform) : platform_(platform) {}
  ~CSlipDfuTransport() { Close(); }
  CSlipDfuTransport(const CSlipDfuTransport&) = delete;
  CSlipDfuTransport& operator=(const CSlipDfuTransport&) = delete;

  // Opens the bootloader at `path` and shakes hands: identity, report lengths, ping, MTU, receipts
  // off. On failure the device is not usable; its handle is released no later than Close.
  bool Open(const std::string& path);
  // Safe to call any number of times, also on a transport that never opened.
  void Close();
  bool IsOpen() const { return device_.IsOpen(); }

  // Sends the init packet, then the firmware. `target` is the shared percentage: the run maps
  // firmware offset 0 to the percentage found there plus 2 and the whole image to `end_percent`
  // plus 1 (single-precision arithmetic), advancing it as data objects are executed.
  bool Transfer(std::atomic<std::int32_t>& target, std::int32_t end_percent);

  // Filled by the owner before Transfer.
  std::vector<std::uint8_t> init_packet;  // command object
  std::vector<std::uint8_t> firmware;     // data objects

  // Requests, each checked against its exact response.
  bool Ping(std::uint8_t id);
  bool GetMtu();
  bool SetReceiptInterval(std::uint16_t interval);
  bool SelectObject(DfuObjectType type, ObjectInfo& info);
  bool CreateObject(DfuObjectType type, std::uint32_t size);
  bool ExecuteObject();
  bool CalculateChecksum(ObjectChecksum& checksum);

  // Steps of a transfer.
  bool SendInitPacket(std::span<const std::uint8_t> init);
  bool SendFirmware(std::span<const std::uint8_t> image);
  // Streams `data` into the current object in MTU-sized write packets. `running_crc` is the CRC of
  // everything the device holds for this object type before `data` (0 for none) and afterwards
  // covers `data` too; the device must confirm offset and CRC at the end (and at every receipt).
  bool StreamObjectData(std::span<const std::uint8_t> data, std::uint32_t& running_crc,
                        std::uint32_t start_offset);
  bool SendPacket(std::span<const std::uint8_t> packet);
  // One whole packet into `buffer`; fails when it does not fit.
  bool ReceivePacket(std::span<std::uint8_t> buffer, std::size_t& length);
  bool ReceiveResponse(DfuOpcode opcode, std::span<std::uint8_t> buffer, std::size_t& length);
  void ReportProgress(std::uint32_t offset);

  std::uint16_t vendor_id() const { return vendor_id_; }
  std::uint16_t product_id() const { return product_id_; }
  std::uint16_t mtu() const { return mtu_; }
  std::uint16_t receipt_interval() const { return receipt_interval_; }

 private:
  // Sends `request` and takes its response, which must be exactly the table's length.
  bool Exchange(const DfuPacket& request, DfuOpcode opcode, std::span<std::uint8_t> response);
  // Creates the command object afresh, sends `init` and executes it: the device drops what it
  // held of the image.
  bool CreateInitPacket(std::span<const std::uint8_t> init);

  Platform& platform_;
  // Storage the data path reuses from packet to packet instead of allocating each time.
  DfuPacket write_packet_;
  std::vector<std::uint8_t> encoded_;
  std::atomic<std::int32_t>* progress_target_ = nullptr;
  std::int32_t progress_base_ = 0;
  std::int32_t progress_span_ = 0;
  std::uint32_t progress_total_ = 0;
  HidDevice device_;
  std::uint16_t vendor_id_ = 0;
  std::uint16_t product_id_ = 0;
  std::uint16_t receipt_interval_ = 0;
  std::uint16_t mtu_ = 0;
};

}  // namespace halvorn
