/*
 * Builds and checks the bootloader's bytes without doing any I/O. Requests are small vectors that
 * start with the opcode, with fields appended little-endian. A response is accepted only after its
 * header and exact length are checked, and only then are its fields read. SlipEncode frames a
 * finished request for the wire, and SlipDecodeByte rebuilds a reply one byte at a time in a
 * caller's buffer. Crc32 chains, so a running CRC can be extended piece by piece as data is sent.
 */
#include "transport/slip_dfu_codec.h"

#include <algorithm>

#include "firmware/dfu_suffix.h"

namespace halvorn {
namespace {


// Field offsets in responses, after the 3-byte header.
constexpr std::size_t kPayload = kDfuResponseHeaderLength;

// Low byte first: 0x1234 becomes 34 12.
void PutLe16(DfuPacket& packet, std::uint16_t value) {
  packet.push_back(static_cast<std::uint8_t>(value & 0xFF));
  packet.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Emits bits 0-7, 8-15, 16-23 and 24-31 in that order, so 0x11223344 becomes 44 33 22 11.
void PutLe32(DfuPacket& packet, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    packet.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

std::uint16_t GetLe16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t GetLe32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The other encoders append their fields after this opcode byte.
DfuPacket Request(DfuOpcode opcode) {
  return {static_cast<std::uint8_t>(opcode)};
}

}  // namespace

// Nothing is written before the data, only the END after it. Input C0 41 DB gives DB DC 41 DB DD
// C0: six bytes, within SlipEncodedCapacity(3) = 7.
SlipResult SlipEncode(std::uint8_t* output, const std::uint8_t* input, std::size_t length,
                      std::size_t* out_count) {
  if (output == nullptr || input == nullptr || out_count == nullptr) return kSlipMissingArgument;
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t byte = input[i];
    if (byte == kSlipEnd) {
      output[n++] = kSlipEsc;
      output[n++] = kSlipEscEnd;
    } else if (byte == kSlipEsc) {
      output[n++] = kSlipEsc;
      output[n++] = kSlipEscEsc;
    } else {
      output[n++] = byte;
    }
  }
  output[n++] = kSlipEnd;
  *out_count = n;
  return kSlipPacketComplete;
}

SlipResult SlipDecodeByte(CSlipDecoder* decoder, std::uint8_t byte) {
  if (decoder == nullptr) return kSlipMissingArgument;
  CSlipDecoder& d = *decoder;
  // Checked before the byte is looked at, so once count reaches capacity every further byte, END
  // included, returns kSlipBufferFull.
  if (d.count >= d.capacity || d.buffer == nullptr) return kSlipBufferFull;
  switch (d.state) {
    case CSlipDecoder::State::kDecoding:
      // END leaves count and state untouched, so the packet is buffer[0, count).
      if (byte == kSlipEnd) return kSlipPacketComplete;
      if (byte == kSlipEsc) {
        d.state = CSlipDecoder::State::kEscapeReceived;
      } else {
        d.buffer[d.count++] = byte;
      }
      return kSlipMoreBytes;
    case CSlipDecoder::State::kEscapeReceived:
      if (byte == kSlipEscEnd || byte == kSlipEscEsc) {
        // The escaped byte is stored as the one it stands for: DB DC yields C0, and DB DD yields
        // DB.
        d.buffer[d.count++] = byte == kSlipEscEnd ? kSlipEnd : kSlipEsc;
        d.state = CSlipDecoder::State::kDecoding;
        return kSlipMoreBytes;
      }
      // Any other byte after ESC discards the packet, and bytes are then ignored until the next
      // END.
      d.state = CSlipDecoder::State::kClearingInvalidPacket;
      return kSlipInvalidEscape;
    case CSlipDecoder::State::kClearingInvalidPacket:
      if (byte == kSlipEnd) {
        // The next packet starts again at the beginning of the buffer.
        d.count = 0;
        d.state = CSlipDecoder::State::kDecoding;
      }
      return kSlipMoreBytes;
  }
  return kSlipMoreBytes;
}

// With no previous CRC, ~0 gives the preset 0xFFFFFFFF. With one, complementing it undoes its
// final complement so the register resumes where it stopped, and the outer ~ applies the final
// complement again.
std::uint32_t Crc32(std::span<const std::uint8_t> data, std::optional<std::uint32_t> previous) {
  if (data.empty()) return previous.value_or(0);
  // The DFU suffix uses the same CRC without the final complement.
  return ~DfuSuffixCrc(~previous.value_or(0), data);
}

// Whole lengths with the header included: GetMtu gives 3 + 2 = 5 bytes.
std::size_t DfuResponseLength(DfuOpcode opcode) {
  switch (opcode) {
    case DfuOpcode::kCreateObject:
    case DfuOpcode::kSetReceiptInterval:
    case DfuOpcode::kExecuteObject:
      return kDfuResponseHeaderLength;
    case DfuOpcode::kCalculateChecksum:
      return kDfuResponseHeaderLength + 8;
    case DfuOpcode::kSelectObject:
      return kDfuResponseHeaderLength + 12;
    case DfuOpcode::kGetMtu:
      return kDfuResponseHeaderLength + 2;
    case DfuOpcode::kPing:
      return kDfuResponseHeaderLength + 1;
    case DfuOpcode::kWriteObjectData:
      return 0;
  }
  return 0;
}

// For example, CreateObject(kDataObject, 4096) gives 01 02 00 10 00 00.
DfuPacket EncodeCreateObject(DfuObjectType type, std::uint32_t size) {
  DfuPacket packet = Request(DfuOpcode::kCreateObject);
  packet.push_back(static_cast<std::uint8_t>(type));
  PutLe32(packet, size);
  return packet;
}

DfuPacket EncodeSetReceiptInterval(std::uint16_t interval) {
  DfuPacket packet = Request(DfuOpcode::kSetReceiptInterval);
  PutLe16(packet, interval);
  return packet;
}

DfuPacket EncodeCalculateChecksum() {
  return Request(DfuOpcode::kCalculateChecksum);
}
DfuPacket EncodeExecuteObject() {
  return Request(DfuOpcode::kExecuteObject);
}

DfuPacket EncodeSelectObject(DfuObjectType type) {
  DfuPacket packet = Request(DfuOpcode::kSelectObject);
  packet.push_back(static_cast<std::uint8_t>(type));
  return packet;
}

DfuPacket EncodeGetMtu() {
  return Request(DfuOpcode::kGetMtu);
}

DfuPacket EncodeWriteObjectData(std::span<const std::uint8_t> data) {
  DfuPacket packet;
  EncodeWriteObjectData(data, packet);
  return packet;
}

// Resizing instead of rebuilding keeps the reused packet's storage, and every byte is overwritten,
// so nothing of the previous chunk remains.
void EncodeWriteObjectData(std::span<const std::uint8_t> data, DfuPacket& packet) {
  packet.resize(1 + data.size());
  packet[0] = static_cast<std::uint8_t>(DfuOpcode::kWriteObjectData);
  std::copy(data.begin(), data.end(), packet.begin() + 1);
}

DfuPacket EncodePing(std::uint8_t id) {
  DfuPacket packet = Request(DfuOpcode::kPing);
  packet.push_back(id);
  return packet;
}

// Checks only the three header bytes, not the total length, and rejects any result byte other than
// 0x01.
bool HasSuccessHeader(std::span<const std::uint8_t> packet, DfuOpcode opcode) {
  return packet.size() >= kDfuResponseHeaderLength && packet[0] == kDfuResponseCode &&
         packet[1] == static_cast<std::uint8_t>(opcode) && packet[2] == kDfuResultSuccess;
}

// A length of 0, as for WriteObjectData, never matches.
bool IsDfuResponse(std::span<const std::uint8_t> packet, DfuOpcode opcode) {
  const std::size_t length = DfuResponseLength(opcode);
  return length != 0 && packet.size() == length && HasSuccessHeader(packet, opcode);
}

bool DecodeObjectInfo(std::span<const std::uint8_t> packet, ObjectInfo& info) {
  if (!IsDfuResponse(packet, DfuOpcode::kSelectObject)) return false;
  // Max size, offset and CRC sit at payload offsets 0, 4 and 8, which are bytes 3, 7 and 11 of the
  // 15.
  info = {GetLe32(packet, kPayload), GetLe32(packet, kPayload + 4), GetLe32(packet, kPayload + 8)};
  return true;
}

bool DecodeChecksum(std::span<const std::uint8_t> packet, ObjectChecksum& checksum) {
  if (!IsDfuResponse(packet, DfuOpcode::kCalculateChecksum)) return false;
  checksum = {GetLe32(packet, kPayload), GetLe32(packet, kPayload + 4)};
  return true;
}

bool DecodeMtu(std::span<const std::uint8_t> packet, std::uint16_t& mtu) {
  if (!IsDfuResponse(packet, DfuOpcode::kGetMtu)) return false;
  mtu = GetLe16(packet, kPayload);
  return true;
}

bool DecodePing(std::span<const std::uint8_t> packet, std::uint8_t& id) {
  if (!IsDfuResponse(packet, DfuOpcode::kPing)) return false;
  id = packet[kPayload];
  return true;
}

}  // namespace halvorn
