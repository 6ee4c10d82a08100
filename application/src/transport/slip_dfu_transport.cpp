/*
 * Runs a firmware update over a HID interface of the bootloader. Each DFU request is SLIP-encoded
 * and split into fixed-length output reports, and each reply is rebuilt from input reports. Open
 * checks identity and report sizes, then pings, reads the MTU that sets the write chunk size, and
 * turns off unsolicited receipts. Transfer sends the init packet as a command object, then the
 * image as data objects no larger than the device's maximum, resuming any matching data the device
 * holds. Progress goes to the caller's atomic percentage as data objects complete.
 */
#include "transport/slip_dfu_transport.h"

#include <algorithm>
#include <array>

namespace halvorn {
namespace {

constexpr std::uint8_t kOpenPingId = 1;

bool IsBootloaderIdentity(const HidAttributes& attributes) {
  return attributes.vendor_id == kSlipDfuVendorId &&
         std::find(std::begin(kSlipDfuProductIds), std::end(kSlipDfuProductIds),
                   attributes.product_id) != std::end(kSlipDfuProductIds);
}

// Data bytes per write packet: the packet (opcode + data) is (MTU - 1) / 2 bytes, so that even
// with every byte escaped its SLIP form, END included, stays within the MTU.
std::size_t ChunkSize(std::uint16_t mtu) {
  // With an MTU of 131, (131 - 1) / 2 = 65 packet bytes, 64 of them data; 65 bytes all escaped
  // plus END is 131. StreamObjectData guards it with kSlipMinimumMtu.
  return (mtu - 1u) / 2u - 1u;
}

}  // namespace

bool CSlipDfuTransport::Open(const std::string& path) {
  // Starting closed means a failed open never leaves the previous device in use.
  Close();
  device_ = platform_.OpenHid(path, HidShare::kShared);
  if (!device_.IsOpen()) return false;
  HidAttributes attributes;
  if (!device_.GetAttributes(attributes)) {
    Close();
    return false;
  }
  // Recorded before the identity check; a rejected device clears them again through Close.
  vendor_id_ = attributes.vendor_id;
  product_id_ = attributes.product_id;
  HidCaps caps;
  // SendPacket and ReceivePacket build reports of exactly kSlipReportLength, so both report
  // lengths must equal it.
  if (!IsBootloaderIdentity(attributes) || !device_.GetCaps(caps) ||
      caps.input_report_length != kSlipReportLength ||
      caps.output_report_length != kSlipReportLength) {
    Close();
    return false;
  }
  if (!Ping(kOpenPingId)) return false;
  // Cleared first, so an MTU left from an earlier open cannot satisfy the check below.
  mtu_ = 0;
  if (!GetMtu() || mtu_ == 0) return false;
  // Interval 0 means no unsolicited receipts, so StreamObjectData waits for none between writes.
  return SetReceiptInterval(0);
}

void CSlipDfuTransport::Close() {
  vendor_id_ = 0;
  product_id_ = 0;
  device_.Close();
}

bool CSlipDfuTransport::SendPacket(std::span<const std::uint8_t> packet) {
  if (!device_.IsOpen()) return false;
  // The buffer only grows and is kept, so packets of similar size allocate once.
  if (encoded_.size() < SlipEncodedCapacity(packet.size()))
    encoded_.resize(SlipEncodedCapacity(packet.size()));
  std::size_t count = 0;
  if (SlipEncode(encoded_.data(), packet.data(), packet.size(), &count) != kSlipPacketComplete)
    return false;
  std::array<std::uint8_t, kSlipReportLength> report;
  // Each report is the report ID followed by encoded bytes, and the last one is padded with zeros.
  report[0] = kSlipReportId;
  for (std::size_t sent = 0; sent < count; sent += kSlipReportPayload) {
    const std::size_t piece = std::min(kSlipReportPayload, count - sent);
    const auto tail = std::copy_n(encoded_.begin() + static_cast<std::ptrdiff_t>(sent), piece,
                                  report.begin() + 1);
    std::fill(tail, report.end(), std::uint8_t{0});
    if (!device_.WriteReport(report, kSlipIoTimeout).ok()) return false;
  }
  return true;
}

bool CSlipDfuTransport::ReceivePacket(std::span<std::uint8_t> buffer, std::size_t& length) {
  length = 0;
  if (!device_.IsOpen()) return false;
  // A fresh decoder per packet is needed because the decoder does not reset count at END.
  std::array<std::uint8_t, kSlipReceiveBuffer> decoded{};
  CSlipDecoder decoder;
  decoder.buffer = decoded.data();
  decoder.capacity = static_cast<std::uint32_t>(decoded.size());
  for (int reports = 0; reports < kSlipMaxReportsPerPacket; ++reports) {
    std::array<std::uint8_t, kSlipReportLength> report{};
    const IoResult read = device_.ReadReport(report, kSlipIoTimeout);
    // A time-out, or a report with nothing after the report ID, fails the packet.
    if (!read.ok() || read.bytes <= 1) return false;
    const std::size_t received = std::min(read.bytes, report.size());
    // Byte 0 is the report ID and is skipped.
    for (std::size_t i = 1; i < received; ++i) {
      if (SlipDecodeByte(&decoder, report[i]) != kSlipPacketComplete) continue;
      // The rest of this report is not looked at, even if it begins another packet.
      if (decoder.count > buffer.size()) return false;
      std::copy_n(decoded.begin(), decoder.count, buffer.begin());
      length = decoder.count;
      return true;
    }
  }
  return false;
}

bool CSlipDfuTransport::ReceiveResponse(DfuOpcode opcode, std::span<std::uint8_t> buffer,
                                        std::size_t& length) {
  // Zeroed so bytes from an earlier call cannot pass as part of a shorter reply.
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  if (!ReceivePacket(buffer, length)) return false;
  // The header is read only when the packet is long enough to carry one.
  return HasSuccessHeader(buffer.first(length), opcode);
}

bool CSlipDfuTransport::Exchange(const DfuPacket& request, DfuOpcode opcode,
                                 std::span<std::uint8_t> response) {
  // `response` is exactly the expected length: a longer reply does not fit and fails.
  std::size_t length = 0;
  // The next packet is taken as the reply. IsDfuResponse adds the exact-length check, which the
  // decoders rely on when they read the whole array.
  return SendPacket(request) && ReceiveResponse(opcode, response, length) &&
         IsDfuResponse(response.first(length), opcode);
}

bool CSlipDfuTransport::Ping(std::uint8_t id) {
  std::array<std::uint8_t, 4> response{};
  std::uint8_t echoed = 0;
  return Exchange(EncodePing(id), DfuOpcode::kPing, response) && DecodePing(response, echoed) &&
         echoed == id;
}

bool CSlipDfuTransport::GetMtu() {
  std::array<std::uint8_t, 5> response{};
  std::uint16_t mtu = 0;
  if (!Exchange(EncodeGetMtu(), DfuOpcode::kGetMtu, response) || !DecodeMtu(response, mtu))
    return false;
  mtu_ = mtu;
  return true;
}

bool CSlipDfuTransport::SetReceiptInterval(std::uint16_t interval) {
  std::array<std::uint8_t, 3> response{};
  if (!Exchange(EncodeSetReceiptInterval(interval), DfuOpcode::kSetReceiptInterval, response))
    return false;
  // Stored only once the device accepts it, because StreamObjectData waits for receipts by this
  // count.
  receipt_interval_ = interval;
  return true;
}

bool CSlipDfuTransport::SelectObject(DfuObjectType type, ObjectInfo& info) {
  std::array<std::uint8_t, 15> response{};
  return Exchange(EncodeSelectObject(type), DfuOpcode::kSelectObject, response) &&
         DecodeObjectInfo(response, info);
}

bool CSlipDfuTransport::CreateObject(DfuObjectType type, std::uint32_t size) {
  std::array<std::uint8_t, 3> response{};
  return Exchange(EncodeCreateObject(type, size), DfuOpcode::kCreateObject, response);
}

bool CSlipDfuTransport::ExecuteObject() {
  std::array<std::uint8_t, 3> response{};
  return Exchange(EncodeExecuteObject(), DfuOpcode::kExecuteObject, response);
}

bool CSlipDfuTransport::CalculateChecksum(ObjectChecksum& checksum) {
  std::array<std::uint8_t, 11> response{};
  return Exchange(EncodeCalculateChecksum(), DfuOpcode::kCalculateChecksum, response) &&
         DecodeChecksum(response, checksum);
}

bool CSlipDfuTransport::StreamObjectData(std::span<const std::uint8_t> data,
                                         std::uint32_t& running_crc, std::uint32_t start_offset) {
  // Refusing empty data means each call writes at least one packet.
  if (mtu_ < kSlipMinimumMtu || data.empty()) return false;
  const std::size_t chunk = ChunkSize(mtu_);
  Clock& clock = platform_.clock();
  // offset and running_crc track what the device should now hold. They are compared with each
  // receipt and with the closing checksum.
  std::uint32_t offset = start_offset;
  std::uint16_t packets = 0;
  for (std::size_t pos = 0; pos < data.size();) {
    const auto piece = data.subspan(pos, std::min(chunk, data.size() - pos));
    EncodeWriteObjectData(piece, write_packet_);
    const bool sent = SendPacket(write_packet_);
    // Taken from the end of the write: the clock sleeps to a deadline.
    clock.Sleep(kSlipDataPacketPause);
    // The pause is taken even after a failed write.
    if (!sent) return false;
    running_crc = Crc32(piece, running_crc);
    offset += static_cast<std::uint32_t>(piece.size());
    pos += piece.size();
    // With interval 4, a receipt is expected after the 4th, 8th and later packets of this call.
    if (receipt_interval_ != 0 && ++packets == receipt_interval_) {
      packets = 0;
      // The receipt comes unasked: nothing is sent for it.
      std::array<std::uint8_t, 11> receipt{};
      std::size_t length = 0;
      ObjectChecksum checksum;
      if (!ReceiveResponse(DfuOpcode::kCalculateChecksum, receipt, length) ||
          !DecodeChecksum(std::span(receipt).first(length), checksum) ||
          checksum.offset != offset || checksum.crc != running_crc)
        return false;
    }
  }
  ObjectChecksum checksum;
  return CalculateChecksum(checksum) && checksum.offset == offset && checksum.crc == running_crc;
}

bool CSlipDfuTransport::SendInitPacket(std::span<const std::uint8_t> init) {
  ObjectInfo info;
  if (!SelectObject(DfuObjectType::kCommandObject, info)) return false;
  const std::size_t length = init.size();
  // Resume what the device holds of this very init packet.
  if (info.offset != 0 && info.offset <= length && Crc32(init.first(info.offset)) == info.crc) {
    std::uint32_t crc = info.crc;
    const bool streamed =
        info.offset == length || StreamObjectData(init.subspan(info.offset), crc, info.offset);
    if (streamed && ExecuteObject()) return true;
  }
  // Any mismatch or failure above falls back to sending the whole init packet as a new object.
  return CreateInitPacket(init);
}

bool CSlipDfuTransport::CreateInitPacket(std::span<const std::uint8_t> init) {
  std::uint32_t crc = 0;
  // A CRC of 0 passed as previous makes Crc32 start from the preset, just as with no previous CRC.
  return CreateObject(DfuObjectType::kCommandObject, static_cast<std::uint32_t>(init.size())) &&
         StreamObjectData(init, crc, 0) && ExecuteObject();
}

bool CSlipDfuTransport::SendFirmware(std::span<const std::uint8_t> image) {
  ObjectInfo info;
  if (!SelectObject(DfuObjectType::kDataObject, info)) return false;
  const auto length = static_cast<std::uint32_t>(image.size());
  const std::uint32_t max_size = info.max_size;
  std::uint32_t offset = info.offset;
  std::uint32_t crc = info.crc;
  // A device that takes no data in an object cannot be written: fail before creating one.
  if (max_size == 0) return false;
  if (offset == 0) {
    crc = 0;  // nothing held: whatever CRC a device reports with it describes no data
  } else {
    // Position inside the current object: with max_size 4096 and offset 5000, within is 904, and
    // that object began at 4096.
    const std::uint32_t within = offset % max_size;
    const bool matches = offset <= length && Crc32(image.first(offset)) == crc;
    if (!matches && (offset > length || within == 0)) {
      // A device holding more than the image, or a damaged copy that ends on an object it has
      // executed, cannot be cut back: a device takes no object before its executed ones. Only
      // a new init packet clears what it holds, so the transfer starts over.
      if (!CreateInitPacket(init_packet)) return false;
      offset = 0;
      crc = 0;
    } else if (!matches) {
      // Drop the damaged object under way and send it again.
      offset -= within;
      crc = Crc32(image.first(offset));
    } else if (within != 0 && offset != length) {
      // In that example, this streams min(3192, length - 5000) bytes to finish the object, then
      // executes it.
      const std::uint32_t rest = std::min(max_size - within, length - offset);
      std::uint32_t running = crc;
      if (StreamObjectData(image.subspan(offset, rest), running, offset)) {
        offset += rest;
        crc = running;
        if (!ExecuteObject()) return false;
      } else {
        // If finishing fails, the object is resent from its start, with the CRC of everything
        // before it.
        offset -= within;
        crc = Crc32(image.first(offset));
      }
    } else if (!ExecuteObject()) {
      return false;
    }
  }
  // From offset 0, a 10000-byte image with max_size 4096 is sent as objects of 4096, 4096 and 1808
  // bytes.
  while (offset < length) {
    const std::uint32_t size = std::min(max_size, length - offset);
    if (!CreateObject(DfuObjectType::kDataObject, size) ||
        !StreamObjectData(image.subspan(offset, size), crc, offset) || !ExecuteObject())
      return false;
    offset += size;
    ReportProgress(offset);
  }
  return true;
}

bool CSlipDfuTransport::Transfer(std::atomic<std::int32_t>& target, std::int32_t end_percent) {
  // Starting at 10 with end_percent 100, the base is 11 and the span 89.
  const std::int32_t start = target.load();
  progress_target_ = &target;
  progress_base_ = start + 1;
  progress_span_ = end_percent - start - 1;
  progress_total_ = static_cast<std::uint32_t>(firmware.size());
  if (firmware.empty() || init_packet.empty()) return false;
  if (!SendInitPacket(init_packet)) return false;
  // The init packet counts as one percent, so data progress starts from 12 in that example.
  progress_base_ += 1;
  ReportProgress(0);
  return SendFirmware(firmware);
}

void CSlipDfuTransport::ReportProgress(std::uint32_t offset) {
  if (progress_target_ == nullptr || progress_total_ == 0) return;
  // Rounds to nearest. With 1000 bytes, span 89 and offset 500, 44.5 + 0.5 gives 45, so the target
  // becomes 12 + 45 = 57.
  const float share = static_cast<float>(offset) / static_cast<float>(progress_total_) *
                          static_cast<float>(progress_span_) +
                      0.5f;
  *progress_target_ = progress_base_ + static_cast<std::int32_t>(share);
}

}  // namespace halvorn
