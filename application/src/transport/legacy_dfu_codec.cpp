/*
 * Builds legacy DFU traffic as pure byte functions. A packet is a little-endian type word followed
 * by its fields or data. BuildLegacyFrame wraps it in a four-byte header, a CRC-16/CCITT-FALSE and
 * SLIP framing, and SplitIntoChannelReports cuts the frame into HID output reports. The caller
 * supplies the sequence number.
 */
#include "transport/legacy_dfu_codec.h"

#include <algorithm>

#include "transport/slip_dfu_codec.h"

namespace halvorn {
namespace {

void PutU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

// Lowest byte first, so 1 becomes 01 00 00 00.
void AppendU32(LegacyPacket& packet, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    packet.push_back(static_cast<std::uint8_t>(value >> shift));
}

LegacyPacket PacketOfType(LegacyPacketType type) {
  LegacyPacket packet;
  AppendU32(packet, static_cast<std::uint32_t>(type));
  return packet;
}

}  // namespace

// MSB-first CRC with polynomial 0x1021, start value 0xFFFF and no final inversion. Empty input
// gives 0xFFFF.
std::uint16_t Crc16CcittFalse(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : data) {
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

LegacyInitBlock BuildLegacyInitBlock(std::span<const std::uint8_t> image) {
  LegacyInitBlock init{};
  std::fill_n(init.begin(), 8, std::uint8_t{0xFF});  // device type, revision, version: not set
  // Bytes 8 and 9 become 01 00, bytes 10 and 11 become FE FF, and the image CRC follows at the CRC
  // offset.
  PutU16(&init[8], 1);
  PutU16(&init[10], 0xFFFE);
  PutU16(&init[kLegacyInitCrcOffset], Crc16CcittFalse(image));
  return init;
}

LegacyPacket EncodeLegacyStart(std::uint32_t application_size) {
  LegacyPacket packet = PacketOfType(LegacyPacketType::kStart);
  AppendU32(packet, kLegacyUpdateModeApplication);
  AppendU32(packet, 0);  // softdevice
  AppendU32(packet, 0);  // bootloader
  AppendU32(packet, application_size);
  return packet;
}

LegacyPacket EncodeLegacyInit(const LegacyInitBlock& init) {
  LegacyPacket packet = PacketOfType(LegacyPacketType::kInit);
  packet.insert(packet.end(), init.begin(), init.end());
  return packet;
}

LegacyPacket EncodeLegacyData(std::span<const std::uint8_t> data) {
  LegacyPacket packet = PacketOfType(LegacyPacketType::kData);
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

LegacyPacket EncodeLegacyStop() {
  return PacketOfType(LegacyPacketType::kStop);
}

LegacyHeader EncodeLegacyHeader(std::uint8_t sequence, std::size_t length) {
  const std::uint8_t seq = sequence & 0x07;
  LegacyHeader header{};
  // The sequence goes in bits 0 to 2 and the next sequence in bits 3 to 5, with both flags.
  // Sequence 7 announces 0 as next.
  header[0] = static_cast<std::uint8_t>(seq | (((seq + 1) & 0x07) << 3) | kLegacyHeaderCrcFollows |
                                        kLegacyHeaderReliable);
  // The length spans 12 bits. For example, a length of 20 (0x14) puts 4 in the high nibble of byte
  // 1 and 0x01 in byte 2.
  header[1] = static_cast<std::uint8_t>(kLegacyHeaderPacketType | ((length & 0x0F) << 4));
  header[2] = static_cast<std::uint8_t>(length >> 4);
  // Chosen so that the four header bytes sum to zero modulo 256.
  header[3] = static_cast<std::uint8_t>(-(header[0] + header[1] + header[2]));
  return header;
}

std::vector<std::uint8_t> BuildLegacyFrame(std::uint8_t sequence,
                                           std::span<const std::uint8_t> payload) {
  if (payload.size() > kLegacyMaxPayload) return {};
  std::vector<std::uint8_t> packet;
  packet.reserve(kLegacyHeaderSize + payload.size() + kLegacyCrcSize);
  const LegacyHeader header = EncodeLegacyHeader(sequence, payload.size());
  packet.insert(packet.end(), header.begin(), header.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  // Covers header and payload, and is appended lowest byte first.
  const std::uint16_t crc = Crc16CcittFalse(packet);
  packet.push_back(static_cast<std::uint8_t>(crc));
  packet.push_back(static_cast<std::uint8_t>(crc >> 8));

  // Sized for the worst case and trimmed to 1 + count after encoding, behind the leading SLIP END.
  std::vector<std::uint8_t> frame(LegacyFrameCapacity(payload.size()));
  frame[0] = kSlipEnd;
  std::size_t count = 0;  // the encoder appends the closing END
  if (SlipEncode(frame.data() + 1, packet.data(), packet.size(), &count) != kSlipPacketComplete)
    return {};
  frame.resize(1 + count);
  return frame;
}

std::vector<ChannelReport> SplitIntoChannelReports(std::span<const std::uint8_t> frame) {
  std::vector<ChannelReport> reports;
  for (std::size_t at = 0; at < frame.size(); at += kChannelReportPayload) {
    const std::size_t piece = std::min(kChannelReportPayload, frame.size() - at);
    ChannelReport report{};
    report[0] = kChannelReportId;
    // Tells how many of the following bytes belong to the frame; the rest of the report stays
    // zero. An empty frame yields no reports.
    report[1] = static_cast<std::uint8_t>(piece);
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), piece, report.begin() + 2);
    reports.push_back(report);
  }
  return reports;
}

ChannelReport EmptyChannelReport() {
  ChannelReport report{};
  report[0] = kChannelReportId;
  return report;
}

ControlFeature EncodeControlFeature(std::uint8_t mode) {
  return {kControlFeatureId, mode, 0x00, 0x00};
}

}  // namespace halvorn
