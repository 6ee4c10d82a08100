/*
 * Simulates a report-protocol device on both sides of its restart. In application mode it defers
 * to the SimAppModeDevice base. After EnterBootloader it reappears as the family bootloader and
 * decodes each 65-byte output report into a request for Handle, whose answer is queued as an input
 * report. Flash is modelled per kind-1 region together with a 4-byte mark: writes are buffered
 * until EndWrite and then ANDed into the cells, and an erase acts only once the mark reads as
 * zero. Complete restarts into application mode only if a sealed image is found. Restarts run on
 * the bus clock, and a generation counter makes scheduled callbacks from an older restart do
 * nothing. Fault settings bend replies, timing and disconnects for tests.
 */
#include "platform/sim/sim_report_protocol.h"

#include <algorithm>

#include "firmware/demo_image_layout.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_image_seal.h"

namespace halvorn::sim {
namespace {

// The device's own view of a report: report ID 0, then 64 bytes.
//
// | request byte | meaning                                  |
// |--------------|------------------------------------------|
// | 0            | command                                  |
// | 1..4         | unit address, little-endian              |
// | 5            | byte count                               |
// | 64-n..63     | data of a write, the last n bytes        |
constexpr std::size_t kReportBytes = 64;
constexpr std::uint8_t kCmdInfo = 0x02;
constexpr std::uint8_t kCmdErase = 0x04;
constexpr std::uint8_t kCmdWrite = 0x05;
constexpr std::uint8_t kCmdEndWrite = 0x06;
constexpr std::uint8_t kCmdRead = 0x07;
constexpr std::uint8_t kCmdComplete = 0x08;
// Writes must be whole words of flash.
constexpr std::size_t kWriteGranule = 4;
// Answers: info = 02, max payload, variant, six 9-byte descriptors (kind, first, size), byte 57;
// data = count at byte 5, data in the last bytes.
constexpr std::size_t kDescriptorsAt = 3;
// Six 9-byte descriptors starting at byte 3 fill bytes 3 to 56 (3 + 6 × 9 = 57), so the check byte
// at 57 follows the last slot directly.
constexpr std::size_t kDescriptorBytes = 9;
constexpr std::size_t kDescriptorSlots = 6;
constexpr std::size_t kInfoCheckAt = 57;
constexpr std::size_t kCountAt = 5;
// Written into the first unused descriptor slot when fewer than six regions are reported.
constexpr std::uint8_t kNoMoreRegions = 0xFF;

// The mark as the application leaves it: anything but zero keeps the flash from being erased.
constexpr std::uint8_t kValidMark[] = {0x5A, 0xA5, 0x5A, 0xA5};

// Maps an application product ID to its bootloader product ID and to the unit address of its mark.
struct FamilyRow {
  std::uint16_t application;
  std::uint16_t bootloader;
  std::uint32_t mark_unit;
};
constexpr FamilyRow kFamily[] = {
    {0xE06A, 0xE06B, 0x081FFFF0},
    {0xE073, 0xE072, 0x00029FF0},
};

const FamilyRow* FamilyOf(std::uint16_t product_id) {
  for (const FamilyRow& row : kFamily)
    if (row.application == product_id) return &row;
  return nullptr;
}

// Little-endian store; 0x00029FF0 becomes F0 9F 02 00. There is no bounds check, so at + 4 must
// not exceed bytes.size().
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// The mark starts as the valid pattern, so an erase does nothing until writes have cleared those
// four bytes. flash_ gets one entry per region, sized size_units × unit_size for kind 1 and empty
// otherwise, so that flash_[k] always lines up with options_.regions[k].
SimReportProtocolDevice::SimReportProtocolDevice(SimHidIdentity application, Mode mode,
                                                 ReportProtocolOptions options)
    : SimAppModeDevice(std::move(application)),
      mode_(mode),
      options_(std::move(options)),
      mark_(std::begin(kValidMark), std::end(kValidMark)) {
  // The old firmware: programming over it without an erase cannot give the new bytes.
  for (const SimRegion& region : options_.regions)
    flash_.emplace_back(region.kind == 1 ? std::size_t{region.size_units} * options_.unit_size : 0,
                        std::uint8_t{0x00});
}

// A product ID outside the family table falls back to the first row's bootloader ID.
std::uint16_t SimReportProtocolDevice::bootloader_product_id() const {
  const FamilyRow* row = FamilyOf(identity_.product_id);
  return row != nullptr ? row->bootloader : kFamily[0].bootloader;
}

// In bootloader mode the device lists only the bootloader collection, under the family's
// bootloader ID, but keeps the current vendor and manufacturer.
std::vector<SimInterface> SimReportProtocolDevice::Interfaces() const {
  if (mode_ == Mode::kApplication) return SimAppModeDevice::Interfaces();
  return HidBootloaderInterfaces(identity_.vendor_id, bootloader_product_id(),
                                 identity_.manufacturer);
}

// Feature reports reach the application-mode base only in application mode while no restart is
// under way; otherwise they stall.
SimReply SimReportProtocolDevice::HidSetFeature(std::size_t interface_index,
                                                std::span<const std::uint8_t> report) {
  if (mode_ != Mode::kApplication || leaving_) return SimReply::Fail(IoError::kStall);
  return SimAppModeDevice::HidSetFeature(interface_index, report);
}

SimReply SimReportProtocolDevice::HidWriteReport(std::size_t interface_index,
                                                 std::span<const std::uint8_t> report) {
  // Only a full 65-byte report with ID 0, sent to interface 0 in bootloader mode, is decoded.
  if (mode_ != Mode::kBootloader || interface_index != 0 || report.size() != kReportBytes + 1 ||
      report[0] != 0)
    return SimReply::Fail(IoError::kStall);
  // A device on its way out takes the report and does nothing with it; one that is gone fails it.
  if (leaving_)
    return gone_ ? SimReply::Fail(IoError::kDisconnected) : SimReply::Done(report.size());
  // An erasing device that holds off output reports takes this one when the erase is done.
  const Millis held = faults_.hold_while_erasing ? busy_until_ - bus()->clock().Now() : Millis(0);
  // held is the time left on a running erase when hold_while_erasing is set and can be negative;
  // it is clamped when the reply is built.
  const auto payload = report.subspan(1);
  ReportProtocolRequest request;
  request.command = payload[0];
  // The unit address is read little-endian from payload bytes 1 to 4, so F0 9F 02 00 gives
  // 0x00029FF0.
  request.address = std::uint32_t{payload[1]} | std::uint32_t{payload[2]} << 8 |
                    std::uint32_t{payload[3]} << 16 | std::uint32_t{payload[4]} << 24;
  request.length = payload[5];
  // Write data is right-aligned in the report: a count of 8 takes payload bytes 56 to 63. A count
  // above 58 leaves data empty.
  if (request.command == kCmdWrite && request.length <= kReportBytes - 6)
    request.data.assign(payload.end() - request.length, payload.end());
  std::vector<std::uint8_t> answer;
  Handle(request, answer);
  // A mute device still handles the request but queues nothing; answers get report ID 0 in front,
  // which makes them 65 bytes.
  if (!answer.empty() && !faults_.mute) {
    answer.insert(answer.begin(), 0);
    const Millis busy = busy_until_ - bus()->clock().Now();
    // Only an info answer waits out a running erase. The delayed send holds a weak pointer and the
    // current generation, so it is dropped if the device is gone, has restarted since, or is
    // leaving.
    if (request.command == kCmdInfo && busy > Millis(0)) {
      std::weak_ptr<SimDevice> weak = weak_from_this();
      bus()->clock().Schedule(busy, [weak, generation = generation_, answer]() mutable {
        auto device = std::static_pointer_cast<SimReportProtocolDevice>(weak.lock());
        if (!device) return;
        auto lock = device->LockState();
        if (device->generation_ == generation && !device->leaving_)
          device->QueueInputReport(0, std::move(answer));
      });
    } else {
      QueueInputReport(0, std::move(answer));
    }
  }
  // Every decoded report is recorded and observed after Handle, including those Handle rejected.
  requests_.push_back(request);
  if (request_observer) request_observer(request);
  // The failure is reported after Handle has already run, so Complete may have started a restart.
  if (request.command == kCmdComplete && faults_.complete_error)
    return SimReply::Fail(*faults_.complete_error);
  // max keeps the value passed to Done from going below zero once the erase is over, and it is
  // zero without hold_while_erasing.
  return SimReply::Done(report.size(), std::max(held, Millis(0)));
}

std::uint8_t* SimReportProtocolDevice::Cell(std::uint64_t byte_address) {
  // Addresses are in units and are converted to bytes; for unit size 2 and mark unit 0x00029FF0,
  // the mark starts at byte 0x00053FE0. The mark is checked first, so it wins over any region that
  // overlaps it.
  const std::uint64_t mark_at = std::uint64_t{options_.mark_unit} * options_.unit_size;
  if (byte_address >= mark_at && byte_address < mark_at + mark_.size())
    return &mark_[byte_address - mark_at];
  for (std::size_t k = 0; k < options_.regions.size(); ++k) {
    const SimRegion& region = options_.regions[k];
    const std::uint64_t start = std::uint64_t{region.first_unit} * options_.unit_size;
    // Only kind-1 regions back an address; flash_[k] belongs to region k, and an address in no
    // region and not in the mark gives nullptr.
    if (region.kind == 1 && byte_address >= start && byte_address - start < flash_[k].size())
      return &flash_[k][byte_address - start];
  }
  return nullptr;
}

// AND means a byte can only lose bits: writing 0xAB over an unerased 0x00 still reads 0x00. A
// write with any byte outside every region counts once as rejected, but its bytes that do land are
// still programmed. The stuck byte is skipped, and an empty stuck_byte never compares equal.
void SimReportProtocolDevice::CommitWrites() {
  for (const ReportProtocolRequest& write : open_writes_) {
    const std::uint64_t at = std::uint64_t{write.address} * options_.unit_size;
    bool outside = false;
    for (std::size_t i = 0; i < write.data.size(); ++i) {
      std::uint8_t* cell = Cell(at + i);
      if (cell == nullptr) {
        outside = true;
      } else if (at + i != faults_.stuck_byte) {
        *cell &= write.data[i];  // flash can only clear bits
      }
    }
    rejected_ += outside ? 1 : 0;
  }
  open_writes_.clear();
}

void SimReportProtocolDevice::DropOpenWrites() {
  // Each write not closed by EndWrite counts as one rejection.
  rejected_ += static_cast<int>(open_writes_.size());
  open_writes_.clear();
}

void SimReportProtocolDevice::Handle(const ReportProtocolRequest& request,
                                     std::vector<std::uint8_t>& answer) {
  const std::uint64_t at = std::uint64_t{request.address} * options_.unit_size;
  // Any command other than Write and EndWrite discards the open writes first, so a Read between
  // Write and EndWrite loses them.
  if (request.command != kCmdWrite && request.command != kCmdEndWrite) DropOpenWrites();
  switch (request.command) {
    case kCmdInfo: {
      answer.assign(kReportBytes, 0);
      answer[0] = kCmdInfo;
      answer[1] = options_.max_payload;
      answer[2] = options_.variant;
      if (faults_.raw_descriptors) {
        const auto& raw = *faults_.raw_descriptors;
        // Raw descriptors are copied up to 54 bytes and the rest stays zero; no terminator is
        // added on this path.
        std::copy_n(raw.begin(), std::min(raw.size(), kInfoCheckAt - kDescriptorsAt),
                    answer.begin() + kDescriptorsAt);
      } else {
        std::size_t slot = 0;
        for (; slot < options_.regions.size() && slot < kDescriptorSlots; ++slot) {
          const std::size_t d = kDescriptorsAt + slot * kDescriptorBytes;
          answer[d] = options_.regions[slot].kind;
          Put32(answer, d + 1, options_.regions[slot].first_unit);
          Put32(answer, d + 5, options_.regions[slot].size_units);
        }
        if (slot < kDescriptorSlots)
          answer[kDescriptorsAt + slot * kDescriptorBytes] = kNoMoreRegions;
      }
      answer[kInfoCheckAt] = faults_.info_check;
      return;
    }
    case kCmdErase:
      // The application's mark must be gone first, so that a stray erase cannot wipe it.
      if (std::all_of(mark_.begin(), mark_.end(), [](std::uint8_t b) { return b == 0; })) {
        // An erase sets the busy time and fills every kind-1 region with 0xFF; while the mark is
        // set it is a silent no-op. Either way no answer is queued.
        ++erases_;
        busy_until_ = bus()->clock().Now() + erase_time;
        for (auto& cells : flash_) std::fill(cells.begin(), cells.end(), std::uint8_t{0xFF});
      }
      return;
    case kCmdWrite: {
      // The default max_payload of 58 is not a multiple of 4, so the largest write accepted by
      // default is 56 bytes.
      if (request.length == 0 || request.length > options_.max_payload ||
          request.length % kWriteGranule != 0) {
        ++rejected_;
        return;
      }
      open_writes_.push_back(request);
      // writes_ counts only accepted writes. When the count is reached the fault clears itself and
      // the device leaves at once with a negative arrival time, and gone_ makes reports that come
      // in while it is leaving fail as disconnected.
      if (faults_.leave_after_writes && ++writes_ >= *faults_.leave_after_writes) {
        faults_.leave_after_writes.reset();
        gone_ = true;
        Restart(mode_, Millis(-1));
      }
      return;
    }
    case kCmdEndWrite:
      CommitWrites();
      return;
    case kCmdRead: {
      if (request.length == 0 || request.length > options_.max_payload ||
          request.length > kReportBytes - 6) {
        ++rejected_;
        return;
      }
      answer.assign(kReportBytes, 0);
      answer[0] = kCmdRead;
      Put32(answer, 1, request.address);
      // A count set by fault gives that many bytes from the start of the range asked for.
      const std::uint8_t count = faults_.data_length.value_or(request.length);
      // The shown data is capped at 58 bytes and right-aligned at the end of the report, so 16
      // bytes fill bytes 48 to 63. Unmapped bytes read 0xFF, while the count byte still claims the
      // full count, even beyond what is shown.
      const std::size_t shown = std::min<std::size_t>(count, kReportBytes - kCountAt - 1);
      for (std::size_t i = 0; i < shown; ++i) {
        const std::uint8_t* cell = Cell(at + i);
        answer[kReportBytes - shown + i] = cell != nullptr ? *cell : 0xFF;
      }
      answer[kCountAt] = count;
      return;
    }
    case kCmdComplete:
      // A refused report is not acted on; one cut off by the restart is.
      if (!faults_.complete_error || *faults_.complete_error == IoError::kDisconnected) Activate();
      return;
    default:
      // Unknown commands get no answer and count as rejected, after open writes have already been
      // dropped.
      ++rejected_;
      return;
  }
}

std::optional<ImageIdentity> SimReportProtocolDevice::RunnableApplication() const {
  // An image of this family starts at the start of a region, so its seal covers the bytes of the
  // region that holds its marker, from the region's first byte up to the sealed length.
  for (const auto& cells : flash_)
    if (const auto identity = SealedImageIn(cells)) return identity;
  return std::nullopt;
}

void SimReportProtocolDevice::Activate() {
  const auto marker = RunnableApplication();
  if (!marker) return;  // no whole image: the bootloader stays
  // A known product from the same vendor replaces the whole identity, collections included, at the
  // image's version; any other image changes only the version.
  if (const SimProduct* product = FindSimProduct(marker->product_id);
      product != nullptr && marker->vendor_id == identity_.vendor_id)
    identity_ = ProductIdentity(*product, marker->version);
  else
    identity_.version = marker->version;
  // Restoring the mark means a later erase again needs it cleared first.
  std::copy(std::begin(kValidMark), std::end(kValidMark), mark_.begin());
  Restart(Mode::kApplication, application_arrives_after);
}

void SimReportProtocolDevice::EnterBootloader() {
  // Ignored while a restart is already under way.
  if (!leaving_) Restart(Mode::kBootloader, bootloader_arrives_after);
}

void SimReportProtocolDevice::Restart(Mode next, Millis on_after) {
  SimBus* const on_bus = bus();
  // Without a bus there is nothing to restart, so the mode and flags stay as they are.
  if (on_bus == nullptr) return;
  leaving_ = true;
  // Bumping the generation makes any earlier restart callback and any delayed info answer a no-op.
  const std::uint64_t generation = ++generation_;
  // Leaving for good (a fault) happens at once; a restart lets the answer reach the host first.
  const Millis off_after = on_after < Millis(0) ? Millis(0) : leave_after;
  std::weak_ptr<SimDevice> weak = weak_from_this();
  on_bus->clock().Schedule(off_after, [weak, next, generation] {
    auto device = std::static_pointer_cast<SimReportProtocolDevice>(weak.lock());
    if (!device) return;
    auto lock = device->LockState();
    if (device->generation_ != generation) return;
    device->mode_ = next;
    device->leaving_ = false;
    // Input reports still queued from before the restart are drained so the new mode does not see
    // them.
    std::vector<std::uint8_t> stale;
    while (device->TakeInputReport(0, stale)) {
    }
  });
  on_bus->Restart(*this, off_after, on_after);
}

namespace {

std::shared_ptr<SimReportProtocolDevice> MakeModel(std::uint16_t product_id, std::uint16_t version,
                                                   SimReportProtocolDevice::Mode mode,
                                                   std::vector<SimRegion> more_regions) {
  const FamilyRow* row = FamilyOf(product_id);
  const SimProduct* product = FindSimProduct(product_id);
  const auto map = demo_layout::ReportProtocolMapFor(product_id);
  // A model needs all three: a family row, a product table entry and a layout map. E088, for
  // example, has no family row and gives nullptr.
  if (row == nullptr || product == nullptr || !map) return nullptr;
  ReportProtocolOptions options;
  options.variant = map->variant;
  options.unit_size = map->unit_size;
  options.mark_unit = row->mark_unit;
  // Region 0 is always the product's own kind-1 region, covering end minus first units;
  // more_regions follow it in order.
  options.regions = {{1, map->region_first_unit, map->region_end_unit - map->region_first_unit}};
  options.regions.insert(options.regions.end(), more_regions.begin(), more_regions.end());
  return std::make_shared<SimReportProtocolDevice>(ProductIdentity(*product, version), mode,
                                                   std::move(options));
}

}  // namespace

std::shared_ptr<SimReportProtocolDevice> MakeReportProtocolProduct(
    std::uint16_t product_id, std::uint16_t version, std::vector<SimRegion> more_regions) {
  // A product always starts in application mode.
  return MakeModel(product_id, version, SimReportProtocolDevice::Mode::kApplication,
                   std::move(more_regions));
}

}  // namespace halvorn::sim
