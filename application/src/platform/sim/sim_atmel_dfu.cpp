/*
 * Simulates the device side of a DFU bootloader. AtmelDfuTarget turns each class control request
 * into a state, a status and a byte buffer that waits for UPLOAD, and it edits a flash image whose
 * top section stays fixed. Control is the only entry point. Out and In split requests by
 * direction, and non-empty DNLOAD blocks go through Command to the program, read, chip,
 * configuration and page handlers. A rejected request goes through Stall and leaves dfuERROR until
 * CLRSTATUS or ABORT. SimAtmelDfuBootloader puts a target on the bus by itself, while
 * SimAtmelProduct hides one behind an application mode and switches between the two through bus
 * restarts.
 */
#include "platform/sim/sim_atmel_dfu.h"

#include <algorithm>
#include <cstdio>

#include "firmware/image_marker.h"
#include "platform/sim/sim_image_seal.h"
#include "platform/sim/sim_products.h"

namespace halvorn::sim {
namespace {

// The bootloader's own reading of the wire; see the tables in the header.
constexpr std::uint8_t kClassOut = 0x21;
constexpr std::uint8_t kClassIn = 0xA1;
constexpr std::uint8_t kReqDnload = 1;
constexpr std::uint8_t kReqUpload = 2;
constexpr std::uint8_t kReqGetStatus = 3;
constexpr std::uint8_t kReqClrStatus = 4;
constexpr std::uint8_t kReqGetState = 5;
constexpr std::uint8_t kReqAbort = 6;

// DFU 1.1 states and status codes.
constexpr std::uint8_t kDfuIdle = 2;
constexpr std::uint8_t kDfuDnBusy = 4;
constexpr std::uint8_t kDfuDnloadIdle = 5;
constexpr std::uint8_t kDfuUploadIdle = 9;
constexpr std::uint8_t kDfuError = 10;
constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kErrCheckErased = 0x05;
constexpr std::uint8_t kErrAddress = 0x08;
constexpr std::uint8_t kErrNotDone = 0x09;
constexpr std::uint8_t kErrStalledPkt = 0x0F;
constexpr std::size_t kStatusLength = 6;  // bStatus, bwPollTimeout x3, bState, iString

// Command groups (first byte of a DNLOAD block).
constexpr std::uint8_t kGroupWrite = 0x01;
constexpr std::uint8_t kGroupRead = 0x03;
constexpr std::uint8_t kGroupChip = 0x04;
constexpr std::uint8_t kGroupConfig = 0x05;
constexpr std::uint8_t kGroupPage = 0x06;
constexpr std::size_t kRangeLength = 6;
// Program data start on this boundary behind the command, and leave room for a DFU suffix.
constexpr std::size_t kWriteAlignment = 32;
constexpr std::size_t kWriteSuffixRoom = 16;

// One bootloader part: its product id, flash size, where its bootloader section begins, and the
// name and revision bytes its configuration reads answer.
struct PartSpec {
  std::uint16_t product_id;
  std::size_t flash_size;
  std::size_t boot_section;  // first address of the bootloader, end of the application section
  std::uint8_t name;
  std::uint8_t revision;
};
constexpr PartSpec kPartSpecs[] = {
    {0x2FF3, 0x4000, 0x3000, 0x94, 0x88},  // 16 KiB part
    {0x2FF4, 0x8000, 0x7000, 0x95, 0x87},  // 32 KiB part
};
constexpr std::uint8_t kManufacturer = 0x58;
constexpr std::uint8_t kFamily = 0x1E;
constexpr std::uint8_t kBootloaderRelease = 0x00;

// Looks up a part by bootloader product id. An unknown id falls back to the 32 KiB part, so a
// target built with any other id takes that part's id, sizes and signature.
const PartSpec& SpecOf(std::uint16_t product_id) {
  for (const PartSpec& spec : kPartSpecs)
    if (spec.product_id == product_id) return spec;
  return kPartSpecs[1];
}

// Picks the part whose signature a wrong_signature fault answers. The 16 KiB part's id maps to the
// 32 KiB part, and any other id maps to the 16 KiB part.
const PartSpec& OtherSpec(std::uint16_t product_id) {
  return product_id == kPartSpecs[0].product_id ? kPartSpecs[1] : kPartSpecs[0];
}

// Reads the two bytes at `at` as one value, high byte first. The caller must keep at + 1 in range;
// Program and Read check the block length before calling.
std::uint16_t BigEndian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Where the shipped application keeps its identity: just past the interrupt vectors.
constexpr std::size_t kShippedMarkerAddress = 0x0100;

// Fills a fresh flash image with the application the product ships with. It writes 64 four-byte
// vector entries from address 0 up to 0x0100, where the third byte of each entry is the low byte
// of that entry's address. Then comes the marker: the magic, then vendor id, product id, version
// and a zero field, each stored low byte first. The flash must reach at least the sealed marker's
// size past 0x0100.
void WriteShippedApplication(std::vector<std::uint8_t>& flash, const SimHidIdentity& identity) {
  // Interrupt vectors: a jump each.
  for (std::size_t at = 0; at + 4 <= kShippedMarkerAddress; at += 4) {
    flash[at] = 0x0C;
    flash[at + 1] = 0x94;
    flash[at + 2] = static_cast<std::uint8_t>(at);
    flash[at + 3] = 0x01;
  }
  std::uint8_t* marker = flash.data() + kShippedMarkerAddress;
  std::copy(kImageMarkerMagic.begin(), kImageMarkerMagic.end(), marker);
  const std::uint16_t fields[] = {identity.vendor_id, identity.product_id, identity.version, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    marker[kImageMarkerVendorOffset + 2 * i] = static_cast<std::uint8_t>(fields[i]);
    marker[kImageMarkerVendorOffset + 2 * i + 1] = static_cast<std::uint8_t>(fields[i] >> 8);
  }
  // The application ends with its seal, which covers it whole.
  WriteImageSeal(flash, kShippedMarkerAddress, kShippedMarkerAddress + kSealedImageMarkerSize);
}

}  // namespace

// SpecOf turns an unknown id into the 32 KiB part, so product_id_ can differ from the argument.
// Flash starts as 0xFF, and the loop then fills the bootloader section, from application_limit_ to
// the end, with a pattern that depends on each address.
AtmelDfuTarget::AtmelDfuTarget(std::uint16_t product_id)
    : product_id_(SpecOf(product_id).product_id),
      application_limit_(SpecOf(product_id).boot_section),
      flash_(SpecOf(product_id).flash_size, 0xFF),
      state_(kDfuIdle),
      status_(kOk) {
  // The bootloader section holds the bootloader's own code; a chip erase leaves it alone.
  for (std::size_t at = application_limit_; at < flash_.size(); ++at)
    flash_[at] = static_cast<std::uint8_t>(0x5A ^ at);
}

// Clears only the protocol state. Flash, counters and faults are kept, so an image programmed
// before a restart is still there afterwards.
void AtmelDfuTarget::Reset() {
  state_ = kDfuIdle;
  status_ = kOk;
  pending_upload_.clear();
  erasing_ = false;
  start_armed_ = false;
}

SimInterface AtmelDfuTarget::UsbInterface() const {
  SimInterface i;
  i.interface_class = InterfaceClass::kUsbDevice;
  char core[32];
  // The path core holds vendor 0x03EB and the product id as four upper-case hex digits; for
  // example, 0x2FF4 gives PID_2FF4.
  std::snprintf(core, sizeof core, "USB#VID_03EB&PID_%04X", product_id_);
  i.path_core = core;
  // Full-speed device, control endpoint of 32 bytes, one configuration with one interface.
  const auto low = static_cast<std::uint8_t>(product_id_);
  const auto high = static_cast<std::uint8_t>(product_id_ >> 8);
  // Standard 18-byte device descriptor: USB 2.0, no device class, 32-byte endpoint 0, vendor and
  // product ids stored low byte first, device release 0, string indices 1 and 2, no serial string,
  // one configuration.
  i.descriptor = {18,   1,   0x00, 0x02, 0x00, 0x00, 0x00, 32, 0xEB,
                  0x03, low, high, 0x00, 0x00, 1,    2,    0,  1};
  i.settings = {0, 0};
  return i;
}

// Counts every request before anything else, so never_complete_request counts from the first
// request the target sees, rejected ones included. Only wIndex 0 with the class OUT or class IN
// type is decoded. request_time is added only to answers that did not fail; answer_delay is added
// to all of them.
SimReply AtmelDfuTarget::Control(const UsbSetupPacket& setup, std::span<std::uint8_t> data) {
  ++request_count_;
  if (on_request) on_request(setup, data);
  if (faults.never_complete_request == request_count_) return SimReply::Never();
  SimReply reply;
  if (setup.index != 0)
    reply = Stall();
  else if (setup.request_type == kClassOut)
    reply = Out(setup, data);
  else if (setup.request_type == kClassIn)
    reply = In(setup, data);
  else
    reply = Stall();
  if (reply.error == IoError::kNone) reply.delay += request_time;
  reply.delay += faults.answer_delay;
  return reply;
}

// Puts the target in dfuERROR with errSTALLEDPKT and drops any waiting upload and armed start. A
// caller that needs a different status sets it after this call.
SimReply AtmelDfuTarget::Stall() {
  status_ = kErrStalledPkt;
  state_ = kDfuError;
  pending_upload_.clear();
  start_armed_ = false;
  return SimReply::Fail(IoError::kStall);
}

SimReply AtmelDfuTarget::Out(const UsbSetupPacket& setup, std::span<const std::uint8_t> data) {
  switch (setup.request) {
    case kReqDnload:
      if (!data.empty()) return Command(data);
      // An empty DNLOAD stalls while an erase runs or after an error. Any stall also disarms a
      // pending start, so the start only happens if nothing failed in between.
      if (erasing_ || state_ == kDfuError) return Stall();
      if (start_armed_) {
        // Reset runs before the callback, so a model that restarts the device from inside the
        // callback finds the target idle.
        Reset();
        if (on_start_application) on_start_application();
        return SimReply::Done(0);
      }
      state_ = kDfuIdle;  // an empty download ends one
      return SimReply::Done(0);
    case kReqClrStatus:
      if (!data.empty()) return Stall();
      status_ = kOk;
      // A chip erase runs to its end whatever the host clears meanwhile.
      if (!erasing_) state_ = kDfuIdle;
      return SimReply::Done(0);
    case kReqAbort:
      if (!data.empty()) return Stall();
      // ABORT always drops the waiting upload and the armed start. During an erase it leaves
      // status and state alone, and GETSTATUS finishes the erase later.
      pending_upload_.clear();
      start_armed_ = false;
      if (!erasing_) {
        status_ = kOk;
        state_ = kDfuIdle;
      }
      return SimReply::Done(0);
    default:
      return Stall();
  }
}

SimReply AtmelDfuTarget::In(const UsbSetupPacket& setup, std::span<std::uint8_t> data) {
  switch (setup.request) {
    case kReqUpload:
      return Upload(data);
    case kReqGetStatus:
      return GetStatus(data);
    case kReqGetState:
      if (data.empty()) return Stall();
      data[0] = state_;
      return SimReply::Done(1);
    default:
      return Stall();
  }
}

// While an erase runs, each GETSTATUS either adds one busy answer (errNOTDONE, dfuDNBUSY) or ends
// the erase. With the default erase_busy_answers of 3, the first three calls after the erase
// answer busy and the fourth answers OK in dfuIDLE. The poll-timeout bytes and iString are always
// zero. A shorter buffer gets the first bytes of the record.
SimReply AtmelDfuTarget::GetStatus(std::span<std::uint8_t> data) {
  if (data.empty()) return Stall();
  if (erasing_) {
    if (faults.erase_busy_forever || busy_answers_ < faults.erase_busy_answers) {
      ++busy_answers_;
      status_ = kErrNotDone;
      state_ = kDfuDnBusy;
    } else {
      erasing_ = false;
      status_ = kOk;
      state_ = kDfuIdle;
    }
  }
  const std::uint8_t record[kStatusLength] = {status_, 0, 0, 0, state_, 0};
  const std::size_t n = std::min(data.size(), kStatusLength);
  std::copy(record, record + n, data.begin());
  return SimReply::Done(n);
}

// Hands out the waiting bytes from the front, as many as fit in the buffer. For example, 300
// waiting bytes and a 256-byte buffer answer 256 and leave 44 in dfuUPLOAD-IDLE; the next UPLOAD
// answers 44 and returns to dfuIDLE. After a failed blank check, the state stays dfuERROR while
// the address is read out.
SimReply AtmelDfuTarget::Upload(std::span<std::uint8_t> data) {
  if (erasing_ || pending_upload_.empty() || data.empty()) return Stall();
  ++upload_count_;
  std::size_t n = std::min(data.size(), pending_upload_.size());
  // The byte this fault holds back stays first in the buffer for the next UPLOAD.
  if (faults.short_upload == upload_count_) --n;
  std::copy_n(pending_upload_.begin(), n, data.begin());
  pending_upload_.erase(pending_upload_.begin(), pending_upload_.begin() + static_cast<long>(n));
  if (!pending_upload_.empty())
    state_ = kDfuUploadIdle;
  else if (state_ != kDfuError)
    state_ = kDfuIdle;
  return SimReply::Done(n);
}

// Every command block starts fresh. Any waiting upload and armed start are dropped, and the target
// goes to dfuDNLOAD-IDLE before the group byte is decoded. Out only calls this with at least one
// byte.
SimReply AtmelDfuTarget::Command(std::span<const std::uint8_t> block) {
  if (erasing_ || state_ == kDfuError) return Stall();
  pending_upload_.clear();
  start_armed_ = false;
  status_ = kOk;
  state_ = kDfuDnloadIdle;
  switch (block[0]) {
    case kGroupWrite:
      return Program(block);
    case kGroupRead:
      return Read(block);
    case kGroupChip:
      if (block.size() == 3 && block[1] == 0x00 && block[2] == 0xFF) {
        // The erase happens in flash at once; only the busy state it reports lasts over the
        // following GETSTATUS calls. Bytes from application_limit_ up are untouched.
        std::fill(flash_.begin(), flash_.begin() + static_cast<long>(application_limit_), 0xFF);
        erasing_ = true;
        busy_answers_ = 0;
        ++erase_count_;
        state_ = kDfuDnBusy;
        return SimReply::Done(block.size());
      }
      // Both start forms only arm the start; the address bytes of the longer form are not used.
      // The start itself waits for an empty DNLOAD.
      if ((block.size() == 3 && block[1] == 0x03 && block[2] == 0x00) ||
          (block.size() == 5 && block[1] == 0x03 && block[2] == 0x01)) {
        start_armed_ = true;
        return SimReply::Done(block.size());
      }
      return Stall();
    case kGroupConfig: {
      if (block.size() != 3) return Stall();
      const auto value = ConfigByte(block[1], block[2]);
      if (!value) return Stall();
      // The single configuration byte waits for one UPLOAD.
      pending_upload_ = {*value};
      return SimReply::Done(block.size());
    }
    case kGroupPage:
      if (block.size() != 4 || block[1] != 0x03 || block[2] != 0x00) return Stall();
      // Only page 0 exists. Any other page stalls, but the status then reads errADDRESS instead of
      // errSTALLEDPKT.
      if (block[3] != 0) {
        Stall();
        status_ = kErrAddress;
        return SimReply::Fail(IoError::kStall);
      }
      return SimReply::Done(block.size());
    default:
      return Stall();
  }
}

// Programs first..last inclusive from data placed after the command header. The data start at 32
// plus first mod 32 and are followed by exactly 16 bytes of suffix room, so the range fixes the
// block size. For example, first 0x0105 and last 0x0114 give 16 bytes at offset 37, which requires
// a 69-byte block. Because last must lie below application_limit_, the bootloader section can't be
// written.
SimReply AtmelDfuTarget::Program(std::span<const std::uint8_t> block) {
  if (block.size() < kRangeLength || block[1] != 0x00) return Stall();
  const std::uint16_t first = BigEndian(block, 2);
  const std::uint16_t last = BigEndian(block, 4);
  if (last < first || last >= application_limit_) {
    Stall();
    status_ = kErrAddress;
    return SimReply::Fail(IoError::kStall);
  }
  const std::size_t length = last - first + 1u;
  const std::size_t offset = kWriteAlignment + first % kWriteAlignment;
  if (block.size() != offset + length + kWriteSuffixRoom) return Stall();
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t address = first + i;
    // A stuck cell is skipped, so it keeps what it held, which is 0xFF after a chip erase.
    if (faults.stuck_cell && *faults.stuck_cell == address) continue;
    flash_[address] &= block[offset + i];  // flash cells can only go from 1 to 0
  }
  // program_time travels with the answer, and Control then adds request_time to its delay.
  return SimReply::Done(block.size(), program_time);
}

// Serves both read forms over an inclusive range. Unlike Program, the range may reach into the
// bootloader section, up to the end of flash. Subcommand 0 copies the range for UPLOAD; subcommand
// 1 checks that it is blank.
SimReply AtmelDfuTarget::Read(std::span<const std::uint8_t> block) {
  if (block.size() != kRangeLength || block[1] > 0x01) return Stall();
  const std::uint16_t first = BigEndian(block, 2);
  const std::uint16_t last = BigEndian(block, 4);
  if (last < first || last >= flash_.size()) {
    Stall();
    status_ = kErrAddress;
    return SimReply::Fail(IoError::kStall);
  }
  const auto begin = flash_.begin() + first;
  const auto end = flash_.begin() + last + 1;
  if (block[1] == 0x00) {
    pending_upload_.assign(begin, end);
    return SimReply::Done(block.size());
  }
  // A fully erased range returns to dfuIDLE with nothing to upload. Otherwise the first address
  // that is not 0xFF waits for UPLOAD, high byte first, with errCHECK_ERASED in dfuERROR. For
  // example, a first programmed byte at 0x0100 leaves the bytes 01 00.
  const auto used = std::find_if(begin, end, [](std::uint8_t b) { return b != 0xFF; });
  if (used == end) {
    state_ = kDfuIdle;
    return SimReply::Done(block.size());
  }
  const auto address = static_cast<std::uint16_t>(used - flash_.begin());
  status_ = kErrCheckErased;
  state_ = kDfuError;
  pending_upload_ = {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  return SimReply::Done(block.size());
}

// Only the application section, below application_limit_, is handed to SealedImageIn.
std::optional<ImageIdentity> AtmelDfuTarget::RunnableApplication() const {
  return SealedImageIn(std::span<const std::uint8_t>(flash_).first(application_limit_));
}

// Group 0 answers the bootloader release at index 0 and zero at indices 1 and 2. Group 1 answers
// the manufacturer and family codes at 0x30 and 0x31, and the part's name and revision at 0x60 and
// 0x61. Anything else is empty, and Command turns that into a stall.
std::optional<std::uint8_t> AtmelDfuTarget::ConfigByte(std::uint8_t group,
                                                       std::uint8_t index) const {
  const PartSpec& spec = faults.wrong_signature ? OtherSpec(product_id_) : SpecOf(product_id_);
  if (group == 0x00 && index <= 0x02) return index == 0 ? kBootloaderRelease : std::uint8_t{0};
  if (group != 0x01) return std::nullopt;
  switch (index) {
    case 0x30:
      return kManufacturer;
    case 0x31:
      return kFamily;
    case 0x60:
      return spec.name;
    case 0x61:
      return spec.revision;
    default:
      return std::nullopt;
  }
}

// Starting the application only restarts this device: it leaves the bus after 10 ms and comes back
// 1000 ms later with the same bootloader interface. Off the bus, only starts_ counts up.
SimAtmelDfuBootloader::SimAtmelDfuBootloader(std::uint16_t product_id) : target_(product_id) {
  target_.on_start_application = [this] {
    ++starts_;
    if (bus() != nullptr) bus()->Restart(*this, Millis(10), Millis(1000));
  };
}

SimReply SimAtmelDfuBootloader::UsbControl(const UsbSetupPacket& setup,
                                           std::span<std::uint8_t> data) {
  return target_.Control(setup, data);
}

// Tells whether the id is in a fixed list of application-mode product ids.
bool IsAtmelFamilyProduct(std::uint16_t product_id) {
  for (int p : {0xE05D, 0xE05E, 0xE05F, 0xE062, 0xE065, 0xE068, 0xE06C, 0xE087, 0xE08C, 0xE08D})
    if (p == product_id) return true;
  return false;
}

// Three products change bootloader with firmware version: for example, 0xE062 at 0x0436 maps to
// 0x2FF3 and at 0x0437 to 0x2FF4. 0xE05E always maps to 0x2FF3, and every other id to 0x2FF4.
std::uint16_t AtmelBootloaderOf(std::uint16_t product_id, std::uint16_t version) {
  switch (product_id) {
    case 0xE05D:
    case 0xE05F:
    case 0xE062:
      return version <= 0x0436 ? 0x2FF3 : 0x2FF4;
    case 0xE05E:
      return 0x2FF3;
    default:
      return 0x2FF4;
  }
}

// identity has been moved into the base, so the shipped image is written from identity_ instead.
// The product starts in application mode with that image already in its bootloader's flash.
SimAtmelProduct::SimAtmelProduct(SimHidIdentity identity, std::uint16_t bootloader_product_id)
    : SimAppModeDevice(std::move(identity)), bootloader_(bootloader_product_id) {
  WriteShippedApplication(bootloader_.flash(), identity_);
  bootloader_.on_start_application = [this] { StartApplication(); };
}

std::vector<SimInterface> SimAtmelProduct::Interfaces() const {
  if (in_bootloader_) return {bootloader_.UsbInterface()};
  return SimAppModeDevice::Interfaces();
}

// In application mode there is no USB device interface, so every control request stalls.
SimReply SimAtmelProduct::UsbControl(const UsbSetupPacket& setup, std::span<std::uint8_t> data) {
  if (!in_bootloader_) return SimReply::Fail(IoError::kStall);
  return bootloader_.Control(setup, data);
}

// Only 0xE087 at version 0x0100 or below lacks the switch command.
bool SimAtmelProduct::SwitchesOnCommand() const {
  return !(identity_.product_id == 0xE087 && identity_.version <= 0x0100);
}

// The bootloader is reset so nothing from an earlier session carries over. in_bootloader_ is set
// before the restart is scheduled, so when the device arrives again Interfaces already lists the
// bootloader's interface.
void SimAtmelProduct::EnterBootloader() {
  if (!SwitchesOnCommand() || in_bootloader_) return;
  bootloader_.Reset();
  in_bootloader_ = true;
  if (bus() != nullptr) bus()->Restart(*this, drop_after, bootloader_after);
}

// Takes the state lock itself, and asks for the bus restart only after releasing it. The device
// drops off the bus at once.
void SimAtmelProduct::RestartByHand() {
  {
    auto lock = LockState();
    if (in_bootloader_) return;
    bootloader_.Reset();
    in_bootloader_ = true;
  }
  if (bus() != nullptr) bus()->Restart(*this, Millis(0), bootloader_after);
}

// Stays in bootloader mode unless StartHeldApplication accepts what RunnableApplication found in
// flash.
void SimAtmelProduct::StartApplication() {
  if (StartHeldApplication(bootloader_.RunnableApplication(), bootloader_after, application_after))
    in_bootloader_ = false;
}

// Builds the product with the bootloader its version implies, and sets part timings of 2 ms a
// request and 18 ms a program block.
std::shared_ptr<SimDevice> MakeAtmelFamilyDevice(std::uint16_t product_id, std::uint16_t version) {
  const SimProduct* product = FindSimProduct(product_id);
  if (product == nullptr || !IsAtmelFamilyProduct(product_id)) return nullptr;
  auto device = std::make_shared<SimAtmelProduct>(ProductIdentity(*product, version),
                                                  AtmelBootloaderOf(product_id, version));
  device->bootloader().request_time = Millis(2);
  device->bootloader().program_time = Millis(18);
  return device;
}

// Restarts only attached products that lack the switch command and are still in application mode.
// The check holds the state lock, which is released before RestartByHand takes it again.
int RestartByHandOnBus(SimBus& bus) {
  int restarted = 0;
  for (const auto& device : bus.Devices()) {
    auto product = std::dynamic_pointer_cast<SimAtmelProduct>(device);
    if (!product || !bus.IsAttached(*product)) continue;
    bool waiting = false;
    {
      auto lock = product->LockState();
      waiting = !product->SwitchesOnCommand() && !product->in_bootloader();
    }
    if (!waiting) continue;
    product->RestartByHand();
    ++restarted;
  }
  return restarted;
}

}  // namespace halvorn::sim
