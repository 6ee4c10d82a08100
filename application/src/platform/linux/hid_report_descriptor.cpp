/*
 * Parses a HID report descriptor into the capabilities of each top-level collection: usage page,
 * usage, the input, output and feature report lengths, and their report IDs.
 * ParseHidReportDescriptor walks the items once. It keeps the global state, with a push/pop stack,
 * and the local usages that the next main item consumes. Each top-level Collection opens a
 * CollectionBuilder, and every data item nested in it adds its bit count under the current report
 * ID. ReportLength and ReportIds then turn each builder's per-ID bit sums into lengths and ID
 * lists.
 */
#include "platform/linux/hid_report_descriptor.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace halvorn {
namespace {

// Item layout (HID 1.11, 6.2.2.2 and 6.2.2.3):
//
//   short item   prefix byte: bits 0-1 size code (0, 1, 2 -> that many bytes, 3 -> 4 bytes)
//                             bits 2-3 type (0 main, 1 global, 2 local, 3 reserved)
//                             bits 4-7 tag
//                then the data, little-endian
//   long item    0xFE, data size (1 byte), long item tag (1 byte), data; carries nothing we use
constexpr std::uint8_t kLongItemPrefix = 0xFE;
constexpr std::uint8_t kSizeMask = 0x03;
constexpr int kTypeShift = 2;
constexpr std::uint8_t kTypeMask = 0x03;
constexpr int kTagShift = 4;

// Compared with the type field of a prefix; type 3, which is reserved, falls to the default case
// and is skipped.
enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };

// Main item tags.
constexpr std::uint8_t kTagInput = 0x8;
constexpr std::uint8_t kTagOutput = 0x9;
constexpr std::uint8_t kTagCollection = 0xA;
constexpr std::uint8_t kTagFeature = 0xB;
constexpr std::uint8_t kTagEndCollection = 0xC;
// Global item tags.
constexpr std::uint8_t kTagUsagePage = 0x0;
constexpr std::uint8_t kTagReportSize = 0x7;
constexpr std::uint8_t kTagReportId = 0x8;
constexpr std::uint8_t kTagReportCount = 0x9;
constexpr std::uint8_t kTagPush = 0xA;
constexpr std::uint8_t kTagPop = 0xB;
// Local item tags.
constexpr std::uint8_t kTagUsage = 0x0;
constexpr std::uint8_t kTagUsageMinimum = 0x1;

// Report ID values must lie in 1 to this; 0 or anything larger makes the parse fail.
constexpr std::uint32_t kMaxReportId = 0xFF;
// A report longer than a 16-bit length can say is cut there; the bit sums saturate well above it.
constexpr std::uint64_t kMaxReportBits = 0xFFFFull * 8;

enum Kind { kInputKind = 0, kOutputKind = 1, kFeatureKind = 2, kKinds = 3 };

// The global item values in force; Push copies the whole struct and Pop restores it.
struct GlobalState {
  std::uint32_t usage_page = 0;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::uint32_t report_id = 0;  // 0 = none declared yet
};

// A usage as declared: 4-byte usages carry their page in the high word, shorter ones take the
// usage page in force when the main item comes.
struct DeclaredUsage {
  std::uint32_t value = 0;
  bool extended = false;
};

// Local items of the current main item, cleared after each main item; only the first Usage and the
// first Usage Minimum are kept.
struct LocalState {
  std::optional<DeclaredUsage> first_usage;
  std::optional<DeclaredUsage> usage_minimum;
};

// One top-level collection; data items of the collections nested in it are added here.
struct CollectionBuilder {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  // Indexed by Kind. ID 0 collects data items declared before any Report ID item.
  std::array<std::map<std::uint32_t, std::uint64_t>, kKinds> bits_by_id;  // report ID -> bits
};

// Bytes of the longest report of one kind plus one for the report ID byte, which is counted even
// when no IDs are used. For example, 12 bits give (12 + 7) / 8 = 2, so 3. The result is 0 when the
// kind has no data item.
std::uint16_t ReportLength(const std::map<std::uint32_t, std::uint64_t>& bits_by_id) {
  if (bits_by_id.empty()) return 0;
  std::uint64_t longest = 0;
  for (const auto& [id, bits] : bits_by_id) longest = std::max(longest, (bits + 7) / 8);
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(longest + 1, 0xFFFF));
}

// Map order makes the IDs ascending and distinct; ID 0 is left out because it stands for no Report
// ID.
std::vector<std::uint8_t> ReportIds(const std::map<std::uint32_t, std::uint64_t>& bits_by_id) {
  std::vector<std::uint8_t> ids;
  for (const auto& [id, bits] : bits_by_id)
    if (id != 0) ids.push_back(static_cast<std::uint8_t>(id));
  return ids;
}

}  // namespace

bool ParseHidReportDescriptor(std::span<const std::uint8_t> descriptor,
                              HidReportDescriptorInfo& out) {
  // Since out is filled only after a complete walk, every failure leaves it empty.
  out = {};
  GlobalState global;
  std::vector<GlobalState> pushed;
  LocalState local;
  std::vector<CollectionBuilder> collections;
  int depth = 0;
  bool uses_ids = false;

  std::size_t pos = 0;
  while (pos < descriptor.size()) {
    const std::uint8_t prefix = descriptor[pos];
    // A long item is skipped once its three header bytes and its data are found to lie within the
    // descriptor.
    if (prefix == kLongItemPrefix) {
      if (descriptor.size() - pos < 3) return false;
      const std::size_t data_size = descriptor[pos + 1];
      if (descriptor.size() - pos - 3 < data_size) return false;
      pos += 3 + data_size;
      continue;
    }
    const std::size_t size_code = prefix & kSizeMask;
    // Size code 3 means 4 data bytes. For example, prefix 0x75 has size code 1, type 1 (global)
    // and tag 7 (Report Size).
    const std::size_t data_size = size_code == 3 ? 4 : size_code;
    if (descriptor.size() - pos - 1 < data_size) return false;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < data_size; ++i)
      value |= static_cast<std::uint32_t>(descriptor[pos + 1 + i]) << (8 * i);
    pos += 1 + data_size;

    const auto type = static_cast<std::uint8_t>((prefix >> kTypeShift) & kTypeMask);
    const auto tag = static_cast<std::uint8_t>(prefix >> kTagShift);
    switch (type) {
      case kMain: {
        if (tag == kTagCollection) {
          // Only depth-0 collections start a builder, but depth still counts nested ones so that
          // each End Collection is matched.
          if (depth == 0) {
            CollectionBuilder builder;
            // The usage falls back to Usage Minimum, then to zero. A 4-byte usage carries its own
            // page in the high word, so 0xFF000001 gives page 0xFF00 and usage 1. A shorter usage
            // takes the current Usage Page.
            const auto& usage = local.first_usage ? local.first_usage : local.usage_minimum;
            const DeclaredUsage declared = usage.value_or(DeclaredUsage{});
            builder.usage_page = static_cast<std::uint16_t>(declared.extended ? declared.value >> 16
                                                                              : global.usage_page);
            builder.usage = static_cast<std::uint16_t>(declared.value & 0xFFFF);
            collections.push_back(std::move(builder));
          }
          ++depth;
        } else if (tag == kTagEndCollection) {
          // An End Collection with no collection open makes the descriptor invalid.
          if (depth == 0) return false;
          --depth;
        } else if (tag == kTagInput || tag == kTagOutput || tag == kTagFeature) {
          // Data items outside every collection belong to no interface Windows would show.
          if (depth > 0) {
            const Kind kind = tag == kTagInput    ? kInputKind
                              : tag == kTagOutput ? kOutputKind
                                                  : kFeatureKind;
            // depth > 0 here, so the last builder is the top-level collection that is still open.
            std::uint64_t& bits = collections.back().bits_by_id[kind][global.report_id];
            const std::uint64_t item_bits =
                static_cast<std::uint64_t>(global.report_size) * global.report_count;
            // The item's size times count and the running sum are both capped at kMaxReportBits,
            // so the sum cannot grow without bound.
            bits = std::min(bits + std::min(item_bits, kMaxReportBits), kMaxReportBits);
          }
        }
        // Local items apply to one main item only, whatever its tag.
        local = {};
        break;
      }
      case kGlobal:
        switch (tag) {
          case kTagUsagePage:
            global.usage_page = value;
            break;
          case kTagReportSize:
            global.report_size = value;
            break;
          case kTagReportCount:
            global.report_count = value;
            break;
          case kTagReportId:
            // Setting any Report ID marks the descriptor as using IDs, even for kinds declared
            // before it under ID 0.
            if (value == 0 || value > kMaxReportId) return false;
            global.report_id = value;
            uses_ids = true;
            break;
          case kTagPush:
            pushed.push_back(global);
            break;
          case kTagPop:
            // A Pop without a matching Push makes the descriptor invalid.
            if (pushed.empty()) return false;
            global = pushed.back();
            pushed.pop_back();
            break;
          default:
            break;
        }
        break;
      case kLocal:
        // Later Usages of the same main item are ignored; 4 data bytes mark an extended usage.
        if (tag == kTagUsage && !local.first_usage)
          local.first_usage = DeclaredUsage{value, data_size == 4};
        else if (tag == kTagUsageMinimum && !local.usage_minimum)
          local.usage_minimum = DeclaredUsage{value, data_size == 4};
        break;
      default:
        break;  // reserved item type: skipped
    }
  }
  // A collection left open at the end makes the descriptor invalid.
  if (depth != 0) return false;

  out.uses_report_ids = uses_ids;
  for (const auto& builder : collections) {
    HidTopLevelCollection collection;
    collection.caps.usage_page = builder.usage_page;
    collection.caps.usage = builder.usage;
    collection.caps.input_report_length = ReportLength(builder.bits_by_id[kInputKind]);
    collection.caps.output_report_length = ReportLength(builder.bits_by_id[kOutputKind]);
    collection.caps.feature_report_length = ReportLength(builder.bits_by_id[kFeatureKind]);
    collection.input_report_ids = ReportIds(builder.bits_by_id[kInputKind]);
    collection.output_report_ids = ReportIds(builder.bits_by_id[kOutputKind]);
    collection.feature_report_ids = ReportIds(builder.bits_by_id[kFeatureKind]);
    // The largest input report length across all top-level collections.
    out.max_input_report_length =
        std::max<std::size_t>(out.max_input_report_length, collection.caps.input_report_length);
    out.collections.push_back(std::move(collection));
  }
  return true;
}

}  // namespace halvorn
