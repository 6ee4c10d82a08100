#pragma once

// Wire format of the package family's bootloader: object-transfer requests and responses, each
// packet framed with SLIP, every object checked with CRC-32. Pure functions, no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvorn {

// ---------------------------------------------------------------------------------------------
// SLIP framing (RFC 1055 with a trailing END only: nothing is written before a packet).
//
// | byte in the packet | on the wire |
// |--------------------|-------------|
// | 0xC0 (END)         | DB DC       |
// | 0xDB (ESC)         | DB DD       |
// | any other          | itself      |
// | end of packet      | C0          |
inline constexpr std::uint8_t kSlipEnd = 0xC0;
inline constexpr std::uint8_t kSlipEsc = 0xDB;
inline constexpr std::uint8_t kSlipEscEnd = 0xDC;
inline constexpr std::uint8_t kSlipEscEsc = 0xDD;

// Results of SlipEncode and SlipDecodeByte.
enum SlipResult : std::uint32_t {
  kSlipPacketComplete = 0,  // SlipEncode: done; SlipDecodeByte: END closed a packet
  kSlipBufferFull = 4,      // the decoder's buffer is full; the byte was dropped
  kSlipInvalidEscape = 11,  // ESC followed by something else; the packet is being dropped
  kSlipMissingArgument = 14,
  kSlipMoreBytes = 17,
};

// Worst case: every byte escaped, plus the END.
constexpr std::size_t SlipEncodedCapacity(std::size_t length) {
  return 2 * length + 1;
}

// Encodes `length` bytes of `input` into `output`, which must hold SlipEncodedCapacity(length)
// bytes; `*out_count` receives the encoded length.
SlipResult SlipEncode(std::uint8_t* output, const std::uint8_t* input, std::size_t length,
                      std::size_t* out_count);

// Byte-wise decoder over a caller's buffer. `count` is not reset at END: one decoder takes one
// packet.
struct CSlipDecoder {
  enum class State { kDecoding, kEscapeReceived, kClearingInvalidPacket };
  State state = State::kDecoding;
  std::uint8_t* buffer = nullptr;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;
};

SlipResult SlipDecodeByte(CSlipDecoder* decoder, std::uint8_t byte);

// ---------------------------------------------------------------------------------------------
// CRC-32 of zlib and Ethernet (reflected polynomial 0xEDB88320, preset 0xFFFFFFFF, final
// complement). Given the CRC of a as `previous`, the result is the CRC of a followed by `data`;
// an empty `data` gives `previous` back (0 when there is none).
std::uint32_t Crc32(std::span<const std::uint8_t> data,
                    std::optional<std::uint32_t> previous = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Requests and responses. Multi-byte fields are little-endian. A response is 0x60, the opcode it
// answers, a result byte (only 0x01 is success) and the payload, and must have exactly the length
// below.
//
// | op   | request            | after the opcode          | response payload      | length |
// |------|--------------------|---------------------------|-----------------------|--------|
// | 0x01 | CreateObject       | type (u8), size (u32)     | none                  | 3      |
// | 0x02 | SetReceiptInterval | interval (u16)            | none                  | 3      |
// | 0x03 | CalculateChecksum  | none                      | offset, CRC (u32)     | 11     |
// | 0x04 | ExecuteObject      | none                      | none                  | 3      |
// | 0x06 | SelectObject       | type (u8)                 | max size, offset, CRC | 15     |
// | 0x07 | GetMtu             | none                      | MTU (u16)             | 5      |
// | 0x08 | WriteObjectData    | 1 to chunk-size data bytes| (no response)         | -      |
// | 0x09 | Ping               | id (u8)                   | id (u8)               | 4      |
//
// The checksum response also arrives unsolicited after every n WriteObjectData packets when a
// receipt interval n is set.
enum class DfuOpcode : std::uint8_t {
  kCreateObject = 0x01,
  kSetReceiptInterval = 0x02,
  kCalculateChecksum = 0x03,
  kExecuteObject = 0x04,
  kSelectObject = 0x06,
  kGetMtu = 0x07,
  kWriteObjectData = 0x08,
  kPing = 0x09,
};

enum class DfuObjectType : std::uint8_t {
  kCommandObject = 1,  // the init packet
  kDataObject = 2,     // the firmware image
};

inline constexpr std::uint8_t kDfuResponseCode = 0x60;
inline constexpr std::uint8_t kDfuResultSuccess = 0x01;
inline constexpr std::size_t kDfuResponseHeaderLength = 3;  // 0x60, opcode, result

// Exact response length of a request; 0 for WriteObjectData, which has none.
std::size_t DfuResponseLength(DfuOpcode opcode);

struct ObjectInfo {
  std::uint32_t max_size = 0;  // largest object of this type the device takes
  std::uint32_t offset = 0;    // bytes of the current object already received
  std::uint32_t crc = 0;       // CRC-32 of everything received for this type so far
};

struct ObjectChecksum {
  std::uint32_t offset = 0;
  std::uint32_t crc = 0;
};

using DfuPacket = std::vector<std::uint8_t>;

DfuPacket EncodeCreateObject(DfuObjectType type, std::uint32_t size);
DfuPacket EncodeSetReceiptInterval(std::uint16_t interval);
DfuPacket EncodeCalculateChecksum();
DfuPacket EncodeExecuteObject();
DfuPacket EncodeSelectObject(DfuObjectType type);
DfuPacket EncodeGetMtu();
DfuPacket EncodeWriteObjectData(std::span<const std::uint8_t> data);
// The same into `packet`, reusing its storage: the data path builds one per 20 ms pause.
void EncodeWriteObjectData(std::span<const std::uint8_t> data, DfuPacket& packet);
DfuPacket EncodePing(std::uint8_t id);

// Whether the packet is long enough to carry a header, and the header says success for `opcode`.
bool HasSuccessHeader(std::span<const std::uint8_t> packet, DfuOpcode opcode);
// Whether the packet is a successful response to `opcode` of exactly the table's length. Every
// decoder below checks this before it reads a field.
bool IsDfuResponse(std::span<const std::uint8_t> packet, DfuOpcode opcode);

bool DecodeObjectInfo(std::span<const std::uint8_t> packet, ObjectInfo& info);
bool DecodeChecksum(std::span<const std::uint8_t> packet, ObjectChecksum& checksum);
bool DecodeMtu(std::span<const std::uint8_t> packet, std::uint16_t& mtu);
bool DecodePing(std::span<const std::uint8_t> packet, std::uint8_t& id);

}  // namespace halvorn
