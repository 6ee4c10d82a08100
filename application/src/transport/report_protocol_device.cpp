/*
 * Builds and decodes the fixed-length reports of a HID bootloader and drives a device through
 * them. The report_protocol functions are pure: Request places the command, a little-endian
 * address and a length behind the report ID, and write data sits at the end of the report.
 * CReportProtocolDevice opens a bootloader by product ID, asks for its info reply, and takes the
 * variant's unit size, mark location and region list from it; each programmable region gets an
 * erased buffer. ReadMemory and WriteMemory move a range of units in chunks of at most
 * max_payload_ and advance a shared percentage through PointCounter. EraseApplication,
 * ProgramRegions and VerifyRegions are built on these two, and Complete ends the session.
 */
#include "transport/report_protocol_device.h"

#include <algorithm>
#include <limits>

#include "devices/device_identification.h"

namespace halvorn {
namespace report_protocol {
namespace {

// Offsets are within the payload, so each is shifted by one for the report ID byte. The value is
// written low byte first.
void Put32(Report& report, std::size_t payload_offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    report[1 + payload_offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Unlike Put32, `at` indexes the given bytes directly, with no shift for a report ID.
std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

Report Request(std::uint8_t command, std::uint32_t address, std::uint8_t length) {
  // The report starts zero-filled, so every field a request does not set goes out as 0.
  Report report{};
  report[0] = kReportId;
  report[1 + kCommandOffset] = command;
  Put32(report, kAddressOffset, address);
  report[1 + kLengthOffset] = length;
  return report;
}

}  // namespace

const Variant* FindVariant(std::uint8_t id) {
  // Returns nullptr for an ID that is not in kVariants.
  for (const Variant& variant : kVariants)
    if (variant.id == id) return &variant;
  return nullptr;
}

Report CommandReport(std::uint8_t command) {
  return Request(command, 0, 0);
}

Report ReadDataReport(std::uint32_t address, std::uint8_t length) {
  return Request(kReadData, address, length);
}

Report EndWriteReport(std::uint32_t address) {
  return Request(kEndWrite, address, 0);
}

std::optional<Report> WriteDataReport(std::uint32_t address, std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > kMaxDataLength) return std::nullopt;
  Report report = Request(kWriteData, address, static_cast<std::uint8_t>(data.size()));
  // The data is right-aligned at the end of the report; DecodeData reads it back the same way with
  // payload.last(length).
  std::copy(data.begin(), data.end(), report.end() - static_cast<std::ptrdiff_t>(data.size()));
  return report;
}

Report AsEndWrite(Report write) {
  // The address and any data bytes stay, and only the command and the length change.
  write[1 + kCommandOffset] = kEndWrite;
  write[1 + kLengthOffset] = 0;
  return write;
}

std::vector<std::uint8_t> ReportPayload(std::span<const std::uint8_t> report) {
  // Strips a leading report ID when one is present, then cuts to kPayloadLength. A shorter input
  // stays short, and both decoders then reject it by size.
  if (report.size() > 1 && report[0] == kReportId) report = report.subspan(1);
  report = report.first(std::min(report.size(), kPayloadLength));
  return {report.begin(), report.end()};
}

std::optional<InfoReply> DecodeInfo(std::span<const std::uint8_t> payload) {
  // The reply must echo the GetInfo command.
  if (payload.size() != kPayloadLength || payload[kCommandOffset] != kGetInfo) return std::nullopt;
  InfoReply info;
  info.max_payload = payload[kInfoMaxPayloadOffset];
  info.variant = payload[kInfoVariantOffset];
  info.check = payload[kInfoCheckOffset];
  // Reads at most kMaxRegions descriptors: kind at byte 0, first unit at byte 1 and size at byte
  // 5, stopping at the end marker. Each size is capped at kMaxRegionUnits.
  for (std::size_t k = 0; k < kMaxRegions; ++k) {
    const std::size_t at = kInfoRegionsOffset + k * kRegionDescriptorSize;
    if (payload[at] == kRegionListEnd) break;
    info.regions.push_back(
        {payload[at], Get32(payload, at + 1), std::min(Get32(payload, at + 5), kMaxRegionUnits)});
  }
  return info;
}

std::optional<std::span<const std::uint8_t>> DecodeData(std::span<const std::uint8_t> payload) {
  if (payload.size() != kPayloadLength) return std::nullopt;
  const std::size_t length = payload[kDataLengthOffset];
  // A longer count would reach into the header; none means the device has nothing to give.
  if (length == 0 || length > kMaxDataLength) return std::nullopt;
  return payload.last(length);
}

}  // namespace report_protocol

namespace {

using namespace report_protocol;

// Only these two product IDs count as the bootloader.
constexpr std::uint16_t kBootloaderProductIds[] = {0xE06B, 0xE072};

bool IsKindRefused(std::uint8_t kind) {
  // A device that reports a region of kind 2 or 3 is refused, both at open and at verification.
  return kind == 2 || kind == 3;
}

// Units (or bytes) of work per percentage point, as the window has always counted them: the
// quotient plus a half, truncated, in single precision. A step with no room left moves nothing.
std::uint64_t UnitsPerPoint(std::uint64_t units, std::int32_t from, std::int32_t to) {
  // With the maximum as the threshold, the counter never passes it, so the percentage stays put.
  if (to <= from) return std::numeric_limits<std::uint64_t>::max();
  // Example: 1000 units over 10 points gives 100.5, which is truncated to 100.
  const float share = static_cast<float>(units) / static_cast<float>(to - from) + 0.5f;
  return static_cast<std::uint64_t>(share);
}

// Moves the percentage one point whenever the counter passes the units per point, never past the
// step's end.
class PointCounter {
 public:
  PointCounter(std::atomic<std::int32_t>& percent, std::int32_t end, std::uint64_t units)
      : percent_(percent), end_(end), per_point_(UnitsPerPoint(units, percent.load(), end)) {}
  void Add(std::uint64_t units) {
    counter_ += units;
    // The point moves only once the counter exceeds the threshold. Any excess is dropped when the
    // counter resets, so large Add calls move at most one point each.
    if (counter_ <= per_point_) return;
    counter_ = 0;
    if (percent_.load() < end_) ++percent_;
  }

 private:
  std::atomic<std::int32_t>& percent_;
  const std::int32_t end_;
  const std::uint64_t per_point_;
  std::uint64_t counter_ = 0;
};

bool AllErased(std::span<const std::uint8_t> chunk, bool skip_unused_bytes) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // For variant 2 the byte at kVariant2UnusedByte in each group of four is not checked.
    if (skip_unused_bytes && i % 4 == kVariant2UnusedByte) continue;
    if (chunk[i] != 0xFF) return false;
  }
  return true;
}

}  // namespace

bool CReportProtocolDevice::Open(const std::string& path) {
  Close();
  // The device is opened for exclusive use.
  device_ = platform_.OpenHid(path, HidShare::kExclusive);
  if (!device_.IsOpen()) return false;
  if (OpenChecked()) return true;
  Close();
  return false;
}

bool CReportProtocolDevice::OpenChecked() {
  HidAttributes attributes;
  if (!device_.GetAttributes(attributes)) return false;
  vendor_id_ = attributes.vendor_id;
  product_id_ = attributes.product_id;
  if (vendor_id_ != kMakerVendorId ||
      std::find(std::begin(kBootloaderProductIds), std::end(kBootloaderProductIds), product_id_) ==
          std::end(kBootloaderProductIds))
    return false;
  HidCaps caps;
  // Every report read later goes into a buffer of kReportLength, so the device must use that input
  // length.
  if (!device_.GetCaps(caps) || caps.input_report_length != kReportLength) return false;

  InfoReply info;
  // The info reply must have a check value of 0, and its variant must be a known one.
  if (!GetInfo(info) || info.check != 0) return false;
  const Variant* variant = FindVariant(info.variant);
  if (variant == nullptr) return false;
  variant_ = variant->id;
  unit_size_ = variant->unit_size;
  mark_address_ = variant->mark_address;
  mark_length_ = variant->mark_length;
  alignment_ = kAlignment;
  max_payload_ = info.max_payload;
  // Reads ask for whole units only; an odd payload on two-byte units would fail at verification,
  // after the erase.
  if (max_payload_ % unit_size_ != 0) return false;

  device_regions_.clear();
  image_regions_.clear();
  std::uint64_t buffer_bytes = 0;
  for (const RegionDescriptor& d : info.regions) {
    if (IsKindRefused(d.kind)) return false;
    // A region that runs past the last unit cannot be addressed.
    const std::uint64_t end = std::uint64_t{d.first_unit} + d.size_units;
    if (end > std::numeric_limits<std::uint32_t>::max()) return false;
    MemoryRegion region{d.kind, d.first_unit, static_cast<std::uint32_t>(end), {}};
    if (d.kind == kRegionKindProgrammable) {
      buffer_bytes += std::uint64_t{d.size_units} * unit_size_;
      // The running total across all programmable regions is checked before each buffer is
      // allocated.
      if (buffer_bytes > kMaxRegionBytes) return false;
      // Buffers start erased (0xFF) with one unit_size_ group of bytes per unit, ready to be
      // filled from the hex image or from a read-back.
      region.buffer.assign(static_cast<std::size_t>(d.size_units) * unit_size_, 0xFF);
    }
    device_regions_.push_back(std::move(region));
  }
  return true;
}

void CReportProtocolDevice::Close() {
  vendor_id_ = 0;
  product_id_ = 0;
  device_.Close();
}

bool CReportProtocolDevice::SendReport(const Report& report, Millis timeout) {
  if (!device_.IsOpen()) return false;
  const IoResult written = device_.WriteReport(report, timeout);
  // A short write counts as a failure.
  return written.ok() && written.bytes == kReportLength;
}

bool CReportProtocolDevice::ReceiveReport(std::vector<std::uint8_t>& payload, Millis timeout) {
  // The payload is cleared first, so a failed receive leaves it empty.
  payload.clear();
  if (!device_.IsOpen()) return false;
  Report report{};
  const IoResult read = device_.ReadReport(report, timeout);
  if (!read.ok() || read.bytes == 0) return false;
  // The byte count is capped at the buffer size before the payload is cut out.
  payload = ReportPayload(std::span(report).first(std::min(read.bytes, report.size())));
  return true;
}

bool CReportProtocolDevice::GetInfo(InfoReply& info, Millis timeout) {
  std::vector<std::uint8_t> payload;
  // A device busy erasing may hold off the request as well as the answer.
  if (!SendReport(CommandReport(kGetInfo), timeout) || !ReceiveReport(payload, timeout))
    return false;
  const auto decoded = DecodeInfo(payload);
  if (!decoded) return false;
  info = *decoded;
  return true;
}

bool CReportProtocolDevice::PayloadUsable() const {
  // Below the alignment no chunk fits; above the data field a request would overwrite its header.
  return unit_size_ != 0 && max_payload_ >= alignment_ && max_payload_ <= kMaxDataLength;
}

bool CReportProtocolDevice::ReadMemory(std::uint32_t first, std::uint32_t end,
                                       std::vector<std::uint8_t>& out,
                                       std::atomic<std::int32_t>& percent,
                                       std::int32_t end_percent) {
  out.clear();
  // The caller's percentage must be below end_percent, so every call needs room to move.
  if (end < first || !PayloadUsable() || percent.load() >= end_percent) return false;
  PointCounter points(percent, end_percent, end - first);
  const std::uint64_t wanted_bytes = std::uint64_t{end - first} * unit_size_;
  out.reserve(static_cast<std::size_t>(wanted_bytes));
  for (std::uint64_t unit = first; unit < end;) {
    const std::uint64_t left = (end - unit) * unit_size_;
    // Requests whole units up to max_payload_. Example: 2-byte units, 5 units left and a max of 32
    // give a request for 10 bytes.
    const auto asked = static_cast<std::uint8_t>(left < max_payload_ ? left : max_payload_);
    std::vector<std::uint8_t> payload;
    if (!SendReport(ReadDataReport(static_cast<std::uint32_t>(unit), asked)) ||
        !ReceiveReport(payload, kRequestTimeout))
      return false;
    const auto data = DecodeData(payload);
    // More than was asked would run past the caller's buffer; a part of a unit would shift every
    // later byte against its address.
    if (!data || data->size() > asked || data->size() % unit_size_ != 0) return false;
    out.insert(out.end(), data->begin(), data->end());
    const std::size_t units = data->size() / unit_size_;
    // The position moves by what actually came. A shorter reply leads to another request for the
    // rest, and DecodeData refuses an empty reply, so every pass advances at least one unit.
    unit += units;
    points.Add(units);
  }
  // The end percentage is set even if the counter fell short.
  percent = end_percent;
  return true;
}

bool CReportProtocolDevice::WriteMemory(std::uint32_t first, std::uint32_t end,
                                        std::span<const std::uint8_t> data,
                                        std::atomic<std::int32_t>& percent,
                                        std::int32_t end_percent) {
  if (data.empty() || unit_size_ == 0 || alignment_ == 0 || end < first || !PayloadUsable())
    return false;
  // Every unit of the range takes its bytes from `data`.
  if (data.size() < std::uint64_t{end - first} * unit_size_) return false;
  PointCounter points(percent, end_percent, end - first);
  // The chunk is max_payload_ rounded down to the alignment; for example, 30 with an alignment of
  // 8 gives 24.
  const std::size_t chunk_size = max_payload_ / alignment_ * alignment_;
  // Only variant 2 ignores its unused byte when deciding whether a chunk is erased.
  const bool skip_unused_bytes = variant_ == 2;
  bool write_open = false;
  std::uint8_t last_request = kWriteData;
  std::size_t position = 0;
  for (std::uint64_t unit = first; unit < end; unit += chunk_size / unit_size_) {
    const std::uint64_t left = (end - unit) * unit_size_;
    std::size_t n = left < chunk_size ? static_cast<std::size_t>(left) : chunk_size;
    std::array<std::uint8_t, kMaxDataLength> chunk{};
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(position), n, chunk.begin());
    // A short last chunk is filled to the alignment with erased bytes after its data.
    const std::size_t filled = std::min((n + alignment_ - 1) / alignment_ * alignment_, chunk_size);
    std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(n),
              chunk.begin() + static_cast<std::ptrdiff_t>(filled), std::uint8_t{0xFF});
    n = filled;
    const auto bytes = std::span<const std::uint8_t>(chunk).first(n);
    const auto report = WriteDataReport(static_cast<std::uint32_t>(unit), bytes);
    if (!report) return false;
    // Erased chunks are not sent. If a write is open, it is closed with an end-write that carries
    // that chunk's address, so each run of data between erased gaps is one write sequence.
    if (AllErased(bytes, skip_unused_bytes)) {
      if (write_open) {
        if (!SendReport(AsEndWrite(*report))) return false;
        write_open = false;
        last_request = kEndWrite;
      }
    } else {
      if (!SendReport(*report)) return false;
      write_open = true;
      last_request = kWriteData;
    }
    // The position is clamped so it never passes the end of the data.
    position = std::min(position + n, data.size());
    points.Add(n / unit_size_);
  }
  // A final end-write at address 0 goes out unless the last request already was one. This includes
  // the case where no chunk was sent at all, since last_request starts as kWriteData.
  if (last_request != kEndWrite && !SendReport(EndWriteReport(0))) return false;
  percent = end_percent;
  return true;
}

bool CReportProtocolDevice::ReadRegionHexImage(std::span<const std::uint8_t> text) {
  // Builds image_regions_ from the text, using the device's regions and unit size.
  return halvorn::ReadRegionHexImage(text, device_regions_, unit_size_, image_regions_);
}

bool CReportProtocolDevice::EraseApplication() {
  constexpr std::array<std::uint8_t, 4> kClearedMark{};
  std::atomic<std::int32_t> local{0};
  std::vector<std::uint8_t> mark;
  // The private counter moves 0, 1, 2, 3 across the three transfers, so each one has the room that
  // ReadMemory requires. The mark must read back as exactly 2 bytes.
  if (!ReadMemory(mark_address_, mark_address_ + mark_length_, mark, local, 1) || mark.size() != 2)
    return false;
  // The four zero bytes cover 4 / unit_size_ units: two units for 2-byte units, one for 4-byte
  // units.
  if (!WriteMemory(mark_address_,
                   mark_address_ + static_cast<std::uint32_t>(kClearedMark.size() / unit_size_),
                   kClearedMark, local, 2))
    return false;
  // A device that stops answering here is still intact: do not erase it.
  if (!ReadMemory(mark_address_, mark_address_ + mark_length_, mark, local, 3)) return false;
  if (!SendReport(CommandReport(kErase))) return false;
  InfoReply info;
  // Waiting for an info reply with the erase timeout lets the device answer again after erasing.
  return GetInfo(info, kEraseTimeout);
}

bool CReportProtocolDevice::ProgramRegions(std::atomic<std::int32_t>& percent,
                                           std::int32_t end_percent) {
  if (image_regions_.empty()) return false;
  // Each region gets an equal share, rounded to the nearest point: from 20 to 80 over 3 regions,
  // 60 / 3 + 0.5 truncates to 20.
  const auto share = static_cast<std::int32_t>(static_cast<float>(end_percent - percent.load()) /
                                                   static_cast<float>(image_regions_.size()) +
                                               0.5f);
  for (const MemoryRegion& region : image_regions_) {
    // Every region in the image must be programmable, or programming stops at that region.
    if (region.kind != kRegionKindProgrammable) return false;
    const std::int32_t region_end = std::min(percent.load() + share, end_percent);
    if (!WriteMemory(region.first_unit, region.end_unit, region.buffer, percent, region_end))
      return false;
  }
  percent = end_percent;
  return true;
}

bool CReportProtocolDevice::VerifyRegions(std::atomic<std::int32_t>& percent,
                                          std::int32_t end_percent) {
  if (device_regions_.empty()) return false;
  const auto share = static_cast<std::int32_t>(static_cast<float>(end_percent - percent.load()) /
                                                   static_cast<float>(device_regions_.size()) +
                                               0.5f);
  bool matched = false;
  // Goes through the device's own regions, so every programmable region is read back into its
  // buffer, including any that the image does not cover.
  for (MemoryRegion& region : device_regions_) {
    if (IsKindRefused(region.kind)) return false;
    if (region.kind != kRegionKindProgrammable) continue;
    const std::int32_t region_end = std::min(percent.load() + share, end_percent);
    std::vector<std::uint8_t> read;
    if (!ReadMemory(region.first_unit, region.end_unit, read, percent, region_end)) return false;
    std::copy_n(read.begin(), std::min(read.size(), region.buffer.size()), region.buffer.begin());
    for (const MemoryRegion& image : image_regions_) {
      // Image and device regions are paired by their first unit.
      if (image.first_unit != region.first_unit) continue;
      const std::size_t compared = std::min(image.buffer.size(), region.buffer.size());
      for (std::size_t i = 0; i < compared; ++i) {
        if (image.buffer[i] == region.buffer[i]) {
          // The result is true only if at least one byte matched, so a run that compared nothing
          // fails.
          matched = true;
          continue;
        }
        // Variant 2: byte 1 of an odd unit is the unimplemented fourth byte of a word.
        const std::uint64_t unit = region.first_unit + i / unit_size_;
        // Example with 2-byte units: unit 5, second byte, is skipped, while the same byte of unit
        // 4 must match.
        if (variant_ == 2 && unit % 2 == 1 && i % unit_size_ == 1) continue;
        return false;
      }
    }
  }
  percent = end_percent;
  return matched;
}

bool CReportProtocolDevice::Complete() {
  if (!device_.IsOpen()) return false;
  const IoResult written = device_.WriteReport(CommandReport(kComplete), kRequestTimeout);
  // A device that restarts at once may drop off the bus before the write completes.
  return (written.ok() && written.bytes == kReportLength) ||
         written.error == IoError::kDisconnected;
}

}  // namespace halvorn
