#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transport/seam/hid_device.h"

namespace halvorn {

// One top-level collection of a HID report descriptor, as a HID interface of its own: the caps the
// way the Windows HID library reports them, and the report IDs that belong to it. On Linux one
// hidraw node carries every collection of a USB interface, so the IDs decide which reports a
// collection's handle sees and may send.
struct HidTopLevelCollection {
  HidCaps caps;
  // Sorted, without duplicates; empty when the descriptor declares no report IDs.
  std::vector<std::uint8_t> input_report_ids;
  std::vector<std::uint8_t> output_report_ids;
  std::vector<std::uint8_t> feature_report_ids;
};

struct HidReportDescriptorInfo {
  std::vector<HidTopLevelCollection> collections;  // in descriptor order
  bool uses_report_ids = false;
  // The longest input report of any collection, report ID byte included (a read buffer that takes
  // every report of the interface whole).
  std::size_t max_input_report_length = 0;
};

// Parses a report descriptor (short and long items, Push/Pop, 4-byte usages with the page in the
// high word). Report lengths per collection and kind: the bits of each report ID summed
// (Report Size x Report Count of every Input/Output/Feature item), rounded up to bytes, the
// largest ID taken, plus one for the ID byte, which every buffer carries even when the descriptor
// declares no IDs; a kind without reports has length 0.
// False for a descriptor the kernel would refuse too: a truncated item, an End Collection or Pop
// with nothing open, a collection left open, report ID 0 or above 255.
bool ParseHidReportDescriptor(std::span<const std::uint8_t> descriptor,
                              HidReportDescriptorInfo& out);

}  // namespace halvorn
