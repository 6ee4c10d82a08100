#include "platform/sim/sim_secure_dfu.h"

#include <algorithm>
#include <array>

#include "firmware/image_marker.h"
#include "platform/sim/sim_bus.h"

namespace halvorn::sim {
namespace {

// The device's own view of the wire. Framing: packets end with C0; DB DC stands for C0 and DB DD
// for DB inside a packet; any other byte after DB spoils the packet up to the next C0.
constexpr std::uint8_t kFrameEnd = 0xC0;
constexpr std::uint8_t kFrameEscape = 0xDB;
constexpr std::uint8_t kEscapedEnd = 0xDC;
constexpr std::uint8_t kEscapedEscape = 0xDD;

// Requests the bootloader knows, and its answer codes.
//
// | opcode | request        | parameters         | answer payload (after 60, opcode, result) |
// |--------|----------------|--------------------|-------------------------------------------|
// | 01     | create object  | type u8, size u32  | -                                         |
// | 02     | receipt every  | count u16          | -                                         |
// | 03     | checksum       | -                  | offset u32, crc u32 (also as the receipt) |
// | 04     | execute        | -                  | -                                         |
// | 06     | select object  | type u8            | max size u32, offset u32, crc u32         |
// | 07     | MTU            | -                  | mtu u16                                   |
// | 08     | write data     | bytes              | (never answered)                          |
// | 09     | ping           | id u8              | id u8                                     |
constexpr std::uint8_t kOpCreate = 0x01;
constexpr std::uint8_t kOpReceipt = 0x02;
constexpr std::uint8_t kOpChecksum = 0x03;
constexpr std::uint8_t kOpExecute = 0x04;
constexpr std::uint8_t kOpSelect = 0x06;
constexpr std::uint8_t kOpMtu = 0x07;
constexpr std::uint8_t kOpWrite = 0x08;
constexpr std::uint8_t kOpPing = 0x09;
constexpr std::uint8_t kAnswer = 0x60;

constexpr std::uint8_t kResultSuccess = 0x01;
constexpr std::uint8_t kResultNotSupported = 0x02;
constexpr std::uint8_t kResultInvalidParameter = 0x03;
constexpr std::uint8_t kResultNoRoom = 0x04;
constexpr std::uint8_t kResultInvalidObject = 0x05;
constexpr std::uint8_t kResultUnsupportedType = 0x07;
constexpr std::uint8_t kResultNotPermitted = 0x08;

constexpr std::uint8_t kCommandType = 1;
constexpr std::uint8_t kDataType = 2;

// Nothing the host sends legitimately comes near this; longer packets are dropped unread.
constexpr std::size_t kLongestPacket = 8192;

// HID side: 64-byte reports after a report ID byte of 0.
constexpr std::size_t kReportBytes = 64;

// CRC-32 (zlib), the device's own: written apart from the host's, so that a mistake in one cannot
// hide in the other.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int k = 0; k < 8; ++k) value = (value & 1u) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    table[i] = value;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

std::uint32_t DeviceCrc(std::span<const std::uint8_t> bytes, std::uint32_t so_far = 0) {
  std::uint32_t register_value = so_far ^ 0xFFFFFFFFu;
  for (std::uint8_t b : bytes)
    register_value = kCrcTable[(register_value ^ b) & 0xFFu] ^ (register_value >> 8);
  return register_value ^ 0xFFFFFFFFu;
}

void Append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 24));
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> wire;
  for (std::uint8_t b : packet) {
    if (b == kFrameEnd) {
      wire.insert(wire.end(), {kFrameEscape, kEscapedEnd});
    } else if (b == kFrameEscape) {
      wire.insert(wire.end(), {kFrameEscape, kEscapedEscape});
    } else {
      wire.push_back(b);
    }
  }
  wire.push_back(kFrameEnd);
  return wire;
}

struct FamilyRow {
  std::uint16_t application;
  std::uint16_t bootloader;
};
// First row per bootloader is the product a bare bootloader returns to.
constexpr FamilyRow kFamily[] = {
    {0xE06F, 0xE06E}, {0xE071, 0xE070}, {0xE09F, 0xE096},
    {0xE09C, 0xE099}, {0xE09B, 0xE09A}, {0xE089, 0xE09A},
};
// The receiver carries this bootloader from this firmware version on.
constexpr std::uint16_t kReceiverPackageVersion = 0x0110;

}  // namespace

// ---------------------------------------------------------------------------------------------
// SecureDfuTarget

void SecureDfuTarget::StartSession() {
  ++session_;
  decode_ = Decode::kNormal;
  packet_.clear();
  wire_length_ = 0;
  current_type_ = 0;
  receipt_interval_ = 0;
  writes_since_receipt_ = 0;
  session_data_bytes_ = 0;
  image_complete_ = false;
  unplug_due_ = false;
}

void SecureDfuTarget::ConsumeImage() {
  store_ = SecureDfuStore{};
  image_complete_ = false;
}

bool SecureDfuTarget::Feed(std::uint8_t byte, std::vector<std::uint8_t>& out) {
  ++wire_length_;
  switch (decode_) {
    case Decode::kNormal:
      if (byte == kFrameEnd) {
        // Empty packets (a sender that also frames the start) are ignored.
        const bool too_long_write =
            !packet_.empty() && packet_[0] == kOpWrite && wire_length_ > options_.mtu;
        if (too_long_write) {
          ++mtu_violations_;
        } else if (!packet_.empty()) {
          Handle(packet_, out);
        }
        packet_.clear();
        wire_length_ = 0;
        return true;
      }
      if (byte == kFrameEscape) {
        decode_ = Decode::kEscape;
      } else {
        packet_.push_back(byte);
      }
      break;
    case Decode::kEscape:
      if (byte == kEscapedEnd || byte == kEscapedEscape) {
        packet_.push_back(byte == kEscapedEnd ? kFrameEnd : kFrameEscape);
        decode_ = Decode::kNormal;
      } else {
        decode_ = Decode::kDiscard;
      }
      break;
    case Decode::kDiscard:
      if (byte == kFrameEnd) {
        decode_ = Decode::kNormal;
        packet_.clear();
        wire_length_ = 0;
        return true;
      }
      break;
  }
  if (packet_.size() > kLongestPacket) decode_ = Decode::kDiscard;
  return false;
}

void SecureDfuTarget::Reply(std::uint8_t opcode, std::uint8_t result,
                            std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  if (faults_.mute) return;
  std::vector<std::uint8_t> answer = {kAnswer, opcode, result};
  answer.insert(answer.end(), payload.begin(), payload.end());
  if (faults_.reply_opcode == opcode) {
    if (faults_.reply_result) answer[2] = *faults_.reply_result;
    if (faults_.reply_length_delta > 0)
      answer.resize(answer.size() + static_cast<std::size_t>(faults_.reply_length_delta));
    if (faults_.reply_length_delta < 0)
      answer.resize(answer.size() -
                    std::min(answer.size(), static_cast<std::size_t>(-faults_.reply_length_delta)));
    faults_.reply_opcode.reset();
    faults_.reply_result.reset();
    faults_.reply_length_delta = 0;
  }
  const std::vector<std::uint8_t> wire = Frame(answer);
  out.insert(out.end(), wire.begin(), wire.end());
}

void SecureDfuTarget::ChecksumPayload(std::vector<std::uint8_t>& payload) const {
  if (current_type_ == kCommandType) {
    Append32(payload, static_cast<std::uint32_t>(store_.command.size()));
    Append32(payload, DeviceCrc(store_.command));
  } else {
    Append32(payload, static_cast<std::uint32_t>(store_.firmware.size()));
    Append32(payload, store_.firmware_crc);
  }
}

void SecureDfuTarget::Handle(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  const std::uint8_t opcode = packet[0];
  const auto args = packet.subspan(1);
  SecureDfuRequest request{session_, opcode};
  std::vector<std::uint8_t> payload;
  std::uint8_t result = kResultSuccess;
  bool answer = true;
  switch (opcode) {
    case kOpPing:
      if (args.size() != 1) {
        result = kResultInvalidParameter;
      } else {
        request.value = args[0];
        payload.push_back(args[0]);
      }
      break;
    case kOpMtu:
      if (!args.empty()) {
        result = kResultInvalidParameter;
      } else {
        payload = {static_cast<std::uint8_t>(options_.mtu),
                   static_cast<std::uint8_t>(options_.mtu >> 8)};
      }
      break;
    case kOpReceipt:
      if (args.size() != 2) {
        result = kResultInvalidParameter;
      } else {
        receipt_interval_ = static_cast<std::uint16_t>(args[0] | args[1] << 8);
        writes_since_receipt_ = 0;
        request.value = receipt_interval_;
      }
      break;
    case kOpSelect:
      // Receipts count the writes since the host last chose, created or executed an object.
      writes_since_receipt_ = 0;
      if (args.size() != 1) {
        result = kResultInvalidParameter;
      } else if (args[0] != kCommandType && args[0] != kDataType) {
        result = kResultUnsupportedType;
      } else {
        request.type = args[0];
        current_type_ = args[0];
        if (args[0] == kDataType && faults_.damage_stored_crc) {
          faults_.damage_stored_crc = false;
          store_.firmware_crc ^= 0xFFFFFFFFu;
        }
        Append32(payload,
                 args[0] == kCommandType ? options_.command_max_size : options_.data_max_size);
        ChecksumPayload(payload);
      }
      break;
    case kOpCreate:
      writes_since_receipt_ = 0;
      if (args.size() != 5) {
        result = kResultInvalidParameter;
      } else {
        request.type = args[0];
        request.value = Read32(args, 1);
        result = Create(request.type, request.value);
      }
      break;
    case kOpWrite:
      answer = false;
      if (!args.empty()) Write(args, request, out);
      break;
    case kOpChecksum:
      if (!args.empty()) {
        result = kResultInvalidParameter;
      } else if (current_type_ != kCommandType && current_type_ != kDataType) {
        result = kResultInvalidObject;
      } else {
        ChecksumPayload(payload);
      }
      break;
    case kOpExecute:
      writes_since_receipt_ = 0;
      result = args.empty() ? Execute() : kResultInvalidParameter;
      break;
    default:
      result = kResultNotSupported;
      break;
  }
  if (answer) Reply(opcode, result, result == kResultSuccess ? payload : decltype(payload){}, out);
  requests_.push_back(request);
  if (request_observer) request_observer(request);
}

std::uint8_t SecureDfuTarget::Create(std::uint8_t type, std::uint32_t size) {
  if (type == kCommandType) {
    if (size == 0 || size > options_.command_max_size) return kResultNoRoom;
    // A new init packet starts a new transfer: everything received so far is dropped.
    store_ = SecureDfuStore{};
    store_.command_size = size;
    current_type_ = kCommandType;
    return kResultSuccess;
  }
  if (type != kDataType) return kResultUnsupportedType;
  if (!store_.command_executed) return kResultNotPermitted;
  if (size == 0 || size > options_.data_max_size) return kResultNoRoom;
  // No object reaches beyond the image the init packet describes.
  const auto seal = ReadInitSeal(store_.command);
  if (!seal || std::uint64_t{store_.executed} + size > seal->length) return kResultNoRoom;
  // A new object replaces whatever was received after the last executed one.
  store_.firmware.resize(store_.executed);
  store_.firmware_crc = store_.executed_crc;
  store_.object_start = store_.executed;
  store_.object_size = size;
  store_.object_open = true;
  current_type_ = kDataType;
  return kResultSuccess;
}

void SecureDfuTarget::Write(std::span<const std::uint8_t> data, SecureDfuRequest& request,
                            std::vector<std::uint8_t>& out) {
  request.length = static_cast<std::uint32_t>(data.size());
  request.type = current_type_;
  if (current_type_ == kCommandType) {
    request.offset = static_cast<std::uint32_t>(store_.command.size());
    const std::size_t room =
        store_.command_size - std::min<std::size_t>(store_.command_size, store_.command.size());
    store_.command.insert(store_.command.end(), data.begin(),
                          data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
  } else if (current_type_ == kDataType) {
    request.offset = static_cast<std::uint32_t>(store_.firmware.size());
    // Data needs a created object to go into; without one it is dropped.
    if (store_.object_open) {
      const std::size_t end = std::size_t{store_.object_start} + store_.object_size;
      const std::size_t room = end - std::min(end, store_.firmware.size());
      const auto taken = data.first(std::min(room, data.size()));
      store_.firmware.insert(store_.firmware.end(), taken.begin(), taken.end());
      store_.firmware_crc = DeviceCrc(taken, store_.firmware_crc);
    }
  }
  session_data_bytes_ += data.size();
  if (faults_.unplug_after_bytes && session_data_bytes_ >= *faults_.unplug_after_bytes) {
    faults_.unplug_after_bytes.reset();
    unplug_due_ = true;
    return;
  }
  if (receipt_interval_ != 0 && ++writes_since_receipt_ >= receipt_interval_) {
    writes_since_receipt_ = 0;
    std::vector<std::uint8_t> payload;
    ChecksumPayload(payload);
    Reply(kOpChecksum, kResultSuccess, payload, out);
  }
}

std::uint8_t SecureDfuTarget::Execute() {
  if (current_type_ == kCommandType) {
    if (store_.command_size == 0 || store_.command.size() != store_.command_size)
      return kResultNotPermitted;
    // An init packet that does not describe its image cannot be checked: refused.
    if (!ReadInitSeal(store_.command)) return kResultInvalidObject;
    store_.command_executed = true;
    return kResultSuccess;
  }
  if (current_type_ != kDataType) return kResultInvalidObject;
  if (!store_.command_executed) return kResultNotPermitted;
  if (!store_.object_open) {
    // Executing again what is executed already changes nothing (but may finish the image when
    // the answer to the last execute was lost).
    return store_.firmware.size() == store_.executed ? CheckImage() : kResultNotPermitted;
  }
  if (store_.firmware.size() - store_.object_start != store_.object_size)
    return kResultNotPermitted;
  store_.executed = static_cast<std::uint32_t>(store_.firmware.size());
  store_.executed_crc = store_.firmware_crc;
  store_.object_open = false;
  return CheckImage();
}

std::uint8_t SecureDfuTarget::CheckImage() {
  const auto seal = ReadInitSeal(store_.command);
  if (!seal || store_.executed != seal->length) return kResultSuccess;
  // The whole image is here: it is taken only if it is the one the init packet describes.
  if (DeviceCrc(store_.firmware) != seal->crc) return kResultInvalidObject;
  image_complete_ = true;
  return kResultSuccess;
}

// ---------------------------------------------------------------------------------------------
// SimSecureDfuDevice

SimSecureDfuDevice::SimSecureDfuDevice(SimHidIdentity application, Mode mode,
                                       SecureDfuOptions options)
    : SimAppModeDevice(std::move(application)), mode_(mode), target_(options) {
  if (mode_ == Mode::kBootloader) target_.StartSession();
}

std::uint16_t SimSecureDfuDevice::bootloader_product_id() const {
  for (const FamilyRow& row : kFamily)
    if (row.application == identity_.product_id) return row.bootloader;
  return kFamily[0].bootloader;
}

std::vector<SimInterface> SimSecureDfuDevice::Interfaces() const {
  if (mode_ == Mode::kApplication) return SimAppModeDevice::Interfaces();
  return HidBootloaderInterfaces(identity_.vendor_id, bootloader_product_id(),
                                 identity_.manufacturer);
}

SimReply SimSecureDfuDevice::HidSetFeature(std::size_t interface_index,
                                           std::span<const std::uint8_t> report) {
  if (mode_ != Mode::kApplication || leaving_) return SimReply::Fail(IoError::kStall);
  return SimAppModeDevice::HidSetFeature(interface_index, report);
}

SimReply SimSecureDfuDevice::HidWriteReport(std::size_t interface_index,
                                            std::span<const std::uint8_t> report) {
  // Output reports are whole: the report ID 0 and 64 bytes.
  if (mode_ != Mode::kBootloader || interface_index != 0 || report.size() != kReportBytes + 1 ||
      report[0] != 0)
    return SimReply::Fail(IoError::kStall);
  // A device on its way out takes the report and does nothing with it.
  if (leaving_) return SimReply::Done(report.size());
  std::vector<std::uint8_t> out;
  // A packet ends at its END byte; the rest of that report is padding.
  for (std::uint8_t byte : report.subspan(1))
    if (target_.Feed(byte, out)) break;
  for (std::size_t at = 0; at < out.size(); at += kReportBytes) {
    std::vector<std::uint8_t> input(kReportBytes + 1, 0);
    const std::size_t n = std::min(kReportBytes, out.size() - at);
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at), n, input.begin() + 1);
    QueueInputReport(0, std::move(input));
  }
  AfterRequest();
  return SimReply::Done(report.size());
}

void SimSecureDfuDevice::EnterBootloader() {
  if (!leaving_) Restart(Mode::kBootloader, bootloader_arrives_after);
}

void SimSecureDfuDevice::Restart(Mode next, Millis on_after) {
  SimBus* const on_bus = bus();
  if (on_bus == nullptr) return;
  leaving_ = true;
  const std::uint64_t generation = ++generation_;
  const Millis off_after = target_.unplug_due() ? Millis(0) : leave_after;
  std::weak_ptr<SimDevice> weak = weak_from_this();
  // Scheduled before the bus's own departure at the same moment, so the device has its new
  // identity when it comes back.
  on_bus->clock().Schedule(off_after, [weak, next, generation] {
    auto device = std::static_pointer_cast<SimSecureDfuDevice>(weak.lock());
    if (!device) return;
    auto lock = device->LockState();
    if (device->generation_ != generation) return;
    device->mode_ = next;
    device->leaving_ = false;
    std::vector<std::uint8_t> stale;
    while (device->TakeInputReport(0, stale)) {
    }
    if (next == Mode::kBootloader) {
      device->target_.StartSession();
      device->last_request_ = device->bus()->clock().Now();
      device->WatchInactivity(generation, device->inactivity_timeout);
    }
  });
  on_bus->Restart(*this, off_after, on_after);
}

void SimSecureDfuDevice::AfterRequest() {
  last_request_ = bus() != nullptr ? bus()->clock().Now() : Millis(0);
  if (target_.unplug_due()) {
    Restart(Mode::kApplication, target_.faults().replug_after);
  } else if (target_.image_complete()) {
    Activate();
  }
}

void SimSecureDfuDevice::Activate() {
  // The new firmware tells who the device is now: product id and version from its marker.
  if (const auto marker = FindImageMarker(target_.store().firmware)) {
    if (const SimProduct* product = FindSimProduct(marker->product_id);
        product != nullptr && marker->vendor_id == identity_.vendor_id)
      identity_ = ProductIdentity(*product, marker->version);
    else
      identity_.version = marker->version;
  }
  target_.ConsumeImage();
  Restart(Mode::kApplication, application_arrives_after);
}

void SimSecureDfuDevice::WatchInactivity(std::uint64_t generation, Millis delay) {
  std::weak_ptr<SimDevice> weak = weak_from_this();
  bus()->clock().Schedule(delay, [weak, generation] {
    auto device = std::static_pointer_cast<SimSecureDfuDevice>(weak.lock());
    if (!device) return;
    auto lock = device->LockState();
    if (device->generation_ != generation || device->leaving_ || device->bus() == nullptr) return;
    const Millis idle = device->bus()->clock().Now() - device->last_request_;
    if (idle >= device->inactivity_timeout) {
      // Back to the old application; the objects stay for a later session.
      device->Restart(Mode::kApplication, device->application_arrives_after);
    } else {
      device->WatchInactivity(generation, device->inactivity_timeout - idle);
    }
  });
}

std::shared_ptr<SimSecureDfuDevice> MakeSecureDfuProduct(std::uint16_t product_id,
                                                         std::uint16_t version) {
  const bool family =
      std::any_of(std::begin(kFamily), std::end(kFamily),
                  [&](const FamilyRow& row) { return row.application == product_id; }) &&
      (product_id != 0xE089 || version >= kReceiverPackageVersion);
  const SimProduct* product = FindSimProduct(product_id);
  if (!family || product == nullptr) return nullptr;
  return std::make_shared<SimSecureDfuDevice>(ProductIdentity(*product, version),
                                              SimSecureDfuDevice::Mode::kApplication);
}

std::shared_ptr<SimSecureDfuDevice> MakeSecureDfuBootloader(std::uint16_t bootloader_product_id,
                                                            std::uint16_t application_version,
                                                            SecureDfuOptions options) {
  for (const FamilyRow& row : kFamily) {
    if (row.bootloader != bootloader_product_id) continue;
    const SimProduct* product = FindSimProduct(row.application);
    if (product == nullptr) return nullptr;
    return std::make_shared<SimSecureDfuDevice>(ProductIdentity(*product, application_version),
                                                SimSecureDfuDevice::Mode::kBootloader, options);
  }
  return nullptr;
}

}  // namespace halvorn::sim
