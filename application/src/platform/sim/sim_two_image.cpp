/*
 * Simulates the device side of the two-image products. LegacyDfuCoreTarget takes HID output
 * reports, runs their bytes through a SLIP decoder (TakeByte) into frames, and checks each frame
 * as a packet (TakePacket) along a start, init, data, stop sequence. It copies the image into
 * memory only after the stop packet's checks pass, and every failure goes through Invalidate.
 * SimTwoImageProduct routes host traffic: feature 0x0D sets the core's mode, output reports reach
 * the core unless an injected fault intervenes, and other features go to the application-mode
 * base. In the bootloader, only USB control requests reach the AtmelDfuTarget, whose start
 * callback brings the application back.
 */
#include "platform/sim/sim_two_image.h"

#include <algorithm>
#include <array>

#include "platform/sim/sim_products.h"

namespace halvorn::sim {
namespace {

constexpr std::uint8_t kFrameEnd = 0xC0;
constexpr std::uint8_t kFrameEscape = 0xDB;
// Largest frame TakeByte keeps: the 12-bit length field allows payloads up to 0xFFF bytes, plus 4
// header and 2 CRC bytes, so 4101 bytes.
constexpr std::size_t kMaxFrame = 4 + 0xFFF + 2;  // header, the largest payload, CRC

constexpr std::uint8_t kOutputReport = 0x0E;
constexpr std::size_t kOutputReportSize = 32;
// Bytes a report can carry after its ID and count byte: 32 - 2 = 30.
constexpr std::size_t kOutputReportPiece = 30;
constexpr std::uint8_t kControlReport = 0x0D;
constexpr std::size_t kControlReportSize = 4;
constexpr std::uint16_t kBootloaderProduct = 0x2FF4;
constexpr std::size_t kMaxDataPayload = 256;  // packet type and 252 image bytes

// CRC-16/CCITT-FALSE from a table, as the target's firmware computes it.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned value = i << 8;
    // Shifts the byte MSB first through polynomial 0x1021. `value` may grow past 16 bits, but only
    // bit 15 is tested and the cast below drops the rest.
    for (int bit = 0; bit < 8; ++bit) value = (value << 1) ^ ((value & 0x8000) != 0 ? 0x1021 : 0);
    table[i] = static_cast<std::uint16_t>(value);
  }
  return table;
}();

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
  // Initial value 0xFFFF and no final XOR.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

// Little-endian 32-bit read; TakePacket checks the payload size before every call, so at + 3 is in
// range.
std::uint32_t U32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

void LegacyDfuCoreTarget::SetMode(std::uint8_t mode) {
  // Only a change to 1 resets the decoder; writing 1 again while already 1 keeps a frame in
  // progress.
  if (mode == 1 && mode_ != 1) {
    // A new announcement: the stream starts over and its first frame opens with an END.
    frame_.clear();
    escaped_ = false;
    discarding_ = true;
  }
  // Ending the announcement mid-transfer invalidates; after a successful stop the state is kValid,
  // so ending then changes nothing.
  if (mode == 0 && state_ == State::kReceiving) Invalidate("transfer ended before its stop packet");
  mode_ = mode;
}

bool LegacyDfuCoreTarget::TakeReport(std::span<const std::uint8_t> report) {
  // A malformed report returns false without touching decoder or state; the product turns that
  // into a stall.
  if (report.size() != kOutputReportSize || report[0] != kOutputReport ||
      report[1] > kOutputReportPiece)
    return false;
  // A well-formed report outside an announcement still counts as a report (true), but the core
  // part becomes invalid.
  if (mode_ != 1) {
    Invalidate("report without the transfer announced");
    return true;
  }
  // Only the first report[1] bytes count; the rest is padding. "0E 03 C0 AA C0" feeds C0, AA, C0,
  // so the one-byte frame AA reaches TakePacket and fails as too short.
  for (std::size_t i = 0; i < report[1]; ++i) TakeByte(report[2 + i]);
  return true;
}

void LegacyDfuCoreTarget::TakeByte(std::uint8_t byte) {
  if (byte == kFrameEnd) {
    // An END both closes a frame and may open the next; an empty frame is only a separator.
    if (escaped_ && !discarding_)
      Invalidate("invalid SLIP escape");
    else if (!frame_.empty() && !discarding_)
      TakePacket(frame_);
    // Every END resets the decoder, which is how discarding ends after an error or an
    // announcement.
    frame_.clear();
    escaped_ = false;
    discarding_ = false;
    return;
  }
  if (discarding_) return;
  if (escaped_) {
    escaped_ = false;
    // DB DC stands for C0, and DB DD for DB; any other byte after DB drops the rest of the frame.
    if (byte == 0xDC) {
      byte = kFrameEnd;
    } else if (byte == 0xDD) {
      byte = kFrameEscape;
    } else {
      discarding_ = true;
      Invalidate("invalid SLIP escape");
      return;
    }
  } else if (byte == kFrameEscape) {
    escaped_ = true;
    return;
  }
  // Counts decoded bytes, so a frame of exactly kMaxFrame is kept and one byte more discards it.
  if (frame_.size() == kMaxFrame) {
    discarding_ = true;
    Invalidate("frame too long");
    return;
  }
  frame_.push_back(byte);
}

void LegacyDfuCoreTarget::Invalidate(std::string why) {
  // Keeps the first reason, since later faults while invalid do not overwrite it. memory_ is left
  // alone, so the last good image survives a failed transfer.
  if (state_ != State::kInvalid) fault_ = std::move(why);
  state_ = State::kInvalid;
  next_packet_ = 0;
  received_.clear();
}

void LegacyDfuCoreTarget::TakePacket(std::span<const std::uint8_t> packet) {
  // Counts every frame handed over, whether valid or not.
  ++packets_;
  if (packet.size() < 6) return Invalidate("packet shorter than header and CRC");
  // For example, the start header D1 4E 01 E0 sums to 0x200: flags C0, acknowledgement 2, sequence
  // 1, type 14 and length 20.
  if (static_cast<std::uint8_t>(packet[0] + packet[1] + packet[2] + packet[3]) != 0)
    return Invalidate("header checksum");
  if ((packet[0] & 0xC0) != 0xC0) return Invalidate("header flags");
  if ((packet[1] & 0x0F) != 0x0E) return Invalidate("header packet type");
  // The length is 12 bits: the high nibble of byte 1 gives its low four bits and byte 2 its upper
  // eight, so 4E 01 gives 4 + 0x10 = 20.
  const std::size_t length =
      static_cast<std::size_t>(packet[1] >> 4) | static_cast<std::size_t>(packet[2]) << 4;
  if (packet.size() != 4 + length + 2) return Invalidate("header length");
  // The CRC follows the payload, low byte first.
  const std::uint16_t crc =
      static_cast<std::uint16_t>(packet[4 + length] | packet[5 + length] << 8);
  if (Crc16(packet.first(4 + length)) != crc) return Invalidate("packet CRC");
  const std::uint8_t sequence = packet[0] & 0x07;
  const std::uint8_t acknowledge = (packet[0] >> 3) & 0x07;
  if (acknowledge != ((sequence + 1) & 0x07)) return Invalidate("acknowledgement number");
  const auto payload = packet.subspan(4, length);
  if (payload.size() < 4) return Invalidate("payload without packet type");
  const std::uint32_t type = U32(payload, 0);

  // Accepted in any state once the header checks pass. This is the only way out of kInvalid, and
  // the only place the fault is cleared.
  if (type == 3) {  // start: a new transfer, whatever came before
    if (sequence != 1) return Invalidate("start packet sequence");
    // Twenty bytes: type 3, then the words 4, 0 and 0, then the application size, all
    // little-endian.
    if (payload.size() != 20 || U32(payload, 4) != 4 || U32(payload, 8) != 0 ||
        U32(payload, 12) != 0)
      return Invalidate("start packet fields");
    application_size_ = U32(payload, 16);
    if (application_size_ == 0 || application_size_ > kCapacity)
      return Invalidate("application size");
    state_ = State::kReceiving;
    fault_.clear();
    received_.clear();
    last_sequence_ = sequence;
    next_packet_ = 1;
    return;
  }
  // Later packets need an accepted start. Sequences run on modulo 8: start 1, init 2, then data 3
  // to 7, 0, 1 and so on.
  if (state_ != State::kReceiving) return Invalidate("packet outside a transfer");
  if (sequence != ((last_sequence_ + 1) & 0x07)) return Invalidate("sequence number");
  last_sequence_ = sequence;
  switch (type) {
    case 1: {
      // Init must come straight after start and only once, since it moves next_packet_ to 2.
      if (next_packet_ != 1 || payload.size() != 20) return Invalidate("init packet");
      // Device type, revision and application version unset, one radio stack (any), padding.
      static constexpr std::array<std::uint8_t, 12> kFixed = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                              0xFF, 0xFF, 0x01, 0x00, 0xFE, 0xFF};
      if (!std::equal(kFixed.begin(), kFixed.end(), payload.begin() + 4) || payload[18] != 0 ||
          payload[19] != 0)
        return Invalidate("init block fields");
      // The image CRC is the two bytes after the 12 fixed ones, at payload offsets 16 and 17, low
      // byte first; offsets 18 and 19 must be zero.
      image_crc_ = static_cast<std::uint16_t>(payload[4 + 12] | payload[4 + 13] << 8);
      next_packet_ = 2;
      return;
    }
    case 4:
      // Each data packet brings 1 to 252 image bytes and may not push the total past the announced
      // size; a size of 600 takes 252 + 252 + 96.
      if (next_packet_ != 2 || payload.size() == 4 || payload.size() > kMaxDataPayload ||
          received_.size() + payload.size() - 4 > application_size_)
        return Invalidate("data packet");
      received_.insert(received_.end(), payload.begin() + 4, payload.end());
      return;
    case 5:
      if (next_packet_ != 2 || payload.size() != 4) return Invalidate("stop packet");
      // Fewer bytes than announced fails here; more cannot arrive because each data packet was
      // capped.
      if (received_.size() != application_size_) return Invalidate("image size at stop");
      if (Crc16(received_) != image_crc_) return Invalidate("image CRC at stop");
      // memory_ changes only here, after both the size and the CRC match.
      memory_ = received_;
      state_ = State::kValid;
      // A further data or stop packet now fails as outside a transfer.
      next_packet_ = 0;
      return;
    default:
      return Invalidate("unknown packet type");
  }
}

// ---------------------------------------------------------------------------------------------

SimTwoImageProduct::SimTwoImageProduct(SimHidIdentity identity)
    : SimAppModeDevice(std::move(identity)), bootloader_(kBootloaderProduct) {
  // The bootloader's request to run the application comes back to this product, so it can leave
  // bootloader mode.
  bootloader_.on_start_application = [this] { StartApplication(); };
}

std::vector<SimInterface> SimTwoImageProduct::Interfaces() const {
  // In the bootloader only the Atmel USB interface is shown, in place of the application-mode
  // interfaces.
  if (in_bootloader_) return {bootloader_.UsbInterface()};
  return SimAppModeDevice::Interfaces();
}

SimReply SimTwoImageProduct::HidSetFeature(std::size_t interface_index,
                                           std::span<const std::uint8_t> report) {
  if (silent_) return SimReply::Never();
  if (!report.empty() && report[0] == kControlReport) {
    // Recorded before validation, so malformed control reports also appear in control_features().
    control_features_.emplace_back(report.begin(), report.end());
    // Only 0D 00 00 00 and 0D 01 00 00 are taken; anything else stalls without changing the mode.
    if (report.size() != kControlReportSize || report[1] > 1 || report[2] != 0 || report[3] != 0)
      return SimReply::Fail(IoError::kStall);
    core_.SetMode(report[1]);
    return SimReply::Done(report.size());
  }
  // The switch report is in both collections' descriptors: the firmware takes it on either.
  (void)interface_index;
  return SimAppModeDevice::HidSetFeature(0, report);
}

SimReply SimTwoImageProduct::HidGetFeature(std::size_t, std::span<std::uint8_t> report) {
  if (on_get_feature) on_get_feature();
  if (silent_) return SimReply::Never();
  // Only the 4-byte 0x0D report is answered, with the core's mode and zeros.
  if (report.size() != kControlReportSize || report[0] != kControlReport)
    return SimReply::Fail(IoError::kStall);
  report[1] = core_.mode();
  report[2] = 0;
  report[3] = 0;
  return SimReply::Done(report.size());
}

SimReply SimTwoImageProduct::HidWriteReport(std::size_t, std::span<const std::uint8_t> report) {
  // In the bootloader, output reports stall and are not recorded.
  if (in_bootloader_) return SimReply::Fail(IoError::kStall);
  output_reports_.emplace_back(report.begin(), report.end());
  if (on_output_report) on_output_report(report);
  // A 1-based count of every recorded report, refused ones included. A fault field left at 0 never
  // matches, since the count starts at 1.
  const std::size_t number = output_reports_.size();
  // Silence lasts from this report on; the report itself is already recorded and passed to the
  // callback.
  if (number == faults.silent_from_report) silent_ = true;
  if (silent_) return SimReply::Never();
  if (number == faults.failing_report) return SimReply::Fail(IoError::kIo);
  // The core sees only reports that no fault stopped; the failing report never reaches the
  // decoder.
  if (!core_.TakeReport(report)) return SimReply::Fail(IoError::kStall);
  // The device leaves the bus only after the core has taken this report, and the report still
  // completes.
  if (number == faults.leave_bus_at_report && bus() != nullptr)
    bus()->Restart(*this, Millis(0), Millis(-1));
  return SimReply::Done(report.size());
}

SimReply SimTwoImageProduct::UsbControl(const UsbSetupPacket& setup, std::span<std::uint8_t> data) {
  if (!in_bootloader_) return SimReply::Fail(IoError::kStall);
  return bootloader_.Control(setup, data);
}

void SimTwoImageProduct::EnterBootloader() {
  // A repeated request while already in the bootloader does nothing.
  if (in_bootloader_) return;
  bootloader_.Reset();
  in_bootloader_ = true;
  // Without a bus the mode still switches, but no restart is scheduled.
  if (bus() != nullptr)
    bus()->Restart(*this, drop_after,
                   faults.bootloader_never_appears ? Millis(-1) : bootloader_after);
}

void SimTwoImageProduct::StartApplication() {
  // Bootloader mode ends only if StartHeldApplication accepts; otherwise the product stays in the
  // bootloader.
  if (StartHeldApplication(bootloader_.RunnableApplication(), bootloader_after, application_after))
    in_bootloader_ = false;
}

bool IsTwoImageProduct(std::uint16_t product_id) {
  return product_id == 0xE088 || product_id == 0xE08B || product_id == 0xE08E ||
         product_id == 0xE08F;
}

std::shared_ptr<SimTwoImageProduct> MakeTwoImageProduct(std::uint16_t product_id,
                                                        std::uint16_t version) {
  const SimProduct* product = FindSimProduct(product_id);
  // Null for any id outside the four two-image ones, even when a product model exists, so
  // MakeProductDevice moves on.
  if (product == nullptr || !IsTwoImageProduct(product_id)) return nullptr;
  auto device = std::make_shared<SimTwoImageProduct>(ProductIdentity(*product, version));
  device->bootloader().request_time = Millis(2);
  device->bootloader().program_time = Millis(18);
  return device;
}

}  // namespace halvorn::sim
