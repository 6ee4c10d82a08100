#pragma once

// Wire format of the two-image family's core channel: legacy DFU packets, each with a reliable-
// transport packet header and a CRC-16, SLIP-framed and cut into HID output reports. Pure
// functions, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvorn {

// ---------------------------------------------------------------------------------------------
// CRC-16/CCITT-FALSE: polynomial 0x1021, preset 0xFFFF, not reflected, no final XOR.
std::uint16_t Crc16CcittFalse(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------------------------
// Init block (16 bytes, little-endian):
//
// | offset | size | field                        | value                  |
// |--------|------|------------------------------|------------------------|
// | 0      | 2    | device type                  | 0xFFFF (not set)       |
// | 2      | 2    | device revision              | 0xFFFF (not set)       |
// | 4      | 4    | application version          | 0xFFFFFFFF (not set)   |
// | 8      | 2    | number of softdevice entries | 1                      |
// | 10     | 2    | softdevice entry             | 0xFFFE (any)           |
// | 12     | 2    | image CRC                    | Crc16CcittFalse(image) |
// | 14     | 2    | padding                      | 0                      |
inline constexpr std::size_t kLegacyInitBlockSize = 16;
inline constexpr std::size_t kLegacyInitCrcOffset = 12;
using LegacyInitBlock = std::array<std::uint8_t, kLegacyInitBlockSize>;
LegacyInitBlock BuildLegacyInitBlock(std::span<const std::uint8_t> image);

// ---------------------------------------------------------------------------------------------
// Packets (every integer little-endian u32):
//
// | packet | payload                                                              | length   |
// |--------|----------------------------------------------------------------------|----------|
// | start  | type 3, mode 4 (application), softdevice 0, bootloader 0, app size   | 20       |
// | init   | type 1, the init block                                               | 20       |
// | data   | type 4, up to 252 image bytes                                        | 4 + data |
// | stop   | type 5                                                               | 4        |
enum class LegacyPacketType : std::uint32_t { kInit = 1, kStart = 3, kData = 4, kStop = 5 };
inline constexpr std::uint32_t kLegacyUpdateModeApplication = 4;
inline constexpr std::size_t kLegacyDataPerPacket = 252;

using LegacyPacket = std::vector<std::uint8_t>;
LegacyPacket EncodeLegacyStart(std::uint32_t application_size);
LegacyPacket EncodeLegacyInit(const LegacyInitBlock& init);
LegacyPacket EncodeLegacyData(std::span<const std::uint8_t> data);
LegacyPacket EncodeLegacyStop();

// ---------------------------------------------------------------------------------------------
// Packet header (4 bytes) for a payload of L bytes:
//
// | byte | bits | content                                            |
// |------|------|----------------------------------------------------|
// | 0    | 0-2  | sequence number                                    |
// | 0    | 3-5  | acknowledgement number = sequence + 1 modulo 8     |
// | 0    | 6    | 1: a CRC-16 follows the payload                    |
// | 0    | 7    | 1: reliable packet                                 |
// | 1    | 0-3  | packet type 14                                     |
// | 1    | 4-7  | L bits 0-3                                         |
// | 2    | 0-7  | L bits 4-11                                        |
// | 3    | 0-7  | two's complement of the sum of bytes 0-2 (all four sum to 0 mod 256) |
inline constexpr std::size_t kLegacyHeaderSize = 4;
inline constexpr std::uint8_t kLegacyHeaderCrcFollows = 0x40;
inline constexpr std::uint8_t kLegacyHeaderReliable = 0x80;
inline constexpr std::uint8_t kLegacyHeaderPacketType = 0x0E;
inline constexpr std::size_t kLegacyMaxPayload = 0xFFF;
using LegacyHeader = std::array<std::uint8_t, kLegacyHeaderSize>;
// `sequence` is taken modulo 8; `length` must not exceed kLegacyMaxPayload.
LegacyHeader EncodeLegacyHeader(std::uint8_t sequence, std::size_t length);

// ---------------------------------------------------------------------------------------------
// Frame: END, then the SLIP-escaped header, payload and CRC-16 (over header and payload, low byte
// first), then END. Escapes: C0 -> DB DC, DB -> DB DD.
inline constexpr std::size_t kLegacyCrcSize = 2;
// Every byte escaped, plus both ENDs: 2 * (4 + 256 + 2) + 2 = 526 for a full data packet.
constexpr std::size_t LegacyFrameCapacity(std::size_t payload) {
  return 2 * (kLegacyHeaderSize + payload + kLegacyCrcSize) + 2;
}
// An empty result for a payload beyond kLegacyMaxPayload.
std::vector<std::uint8_t> BuildLegacyFrame(std::uint8_t sequence,
                                           std::span<const std::uint8_t> payload);

// ---------------------------------------------------------------------------------------------
// Output report 0x0E (32 bytes with its ID) and feature report 0x0D (4 bytes with its ID):
//
// | byte  | output report 0x0E                 | feature report 0x0D           |
// |-------|------------------------------------|-------------------------------|
// | 0     | 0x0E                               | 0x0D                          |
// | 1     | frame bytes in this report (0-30)  | mode: 01 before, 00 after     |
// | 2..   | the frame bytes, then zeros        | 00 00                         |
inline constexpr std::uint8_t kChannelReportId = 0x0E;
inline constexpr std::size_t kChannelReportSize = 32;
inline constexpr std::size_t kChannelReportPayload = 30;
inline constexpr std::uint8_t kControlFeatureId = 0x0D;
inline constexpr std::size_t kControlFeatureSize = 4;
inline constexpr std::uint8_t kControlModeTransfer = 0x01;
inline constexpr std::uint8_t kControlModeIdle = 0x00;

using ChannelReport = std::array<std::uint8_t, kChannelReportSize>;
using ControlFeature = std::array<std::uint8_t, kControlFeatureSize>;

// The frame cut into consecutive reports of at most 30 bytes; none for an empty frame.
std::vector<ChannelReport> SplitIntoChannelReports(std::span<const std::uint8_t> frame);
// The report that ends a transfer: count 0, nothing else.
ChannelReport EmptyChannelReport();
ControlFeature EncodeControlFeature(std::uint8_t mode);

}  // namespace halvorn
