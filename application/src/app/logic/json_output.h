#pragma once

// JSON written by --list and --upgrade for scripts (schema in the README).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/upgrade_status.h"

namespace halvorn {

struct ListedImage {
  int id = 0;
  unsigned vendor_id = 0, product_id = 0, version = 0;
};

// One entry of --list.
struct ListedDevice {
  unsigned index = 0;
  unsigned vendor_id = 0, product_id = 0, version = 0;
  std::string product;  // UTF-8
  std::optional<ListedImage> image;
};

// `text` (UTF-8) as a JSON string, quotes included.
std::string JsonQuoted(std::string_view text);

// A JSON array of device objects, one per line, and a line end.
std::string JsonDeviceList(const std::vector<ListedDevice>& devices);

// The JSON lines of --upgrade: one per change of percent or phase, then one result line.
std::string JsonProgressLine(std::int32_t percent, std::int32_t phase);
// `status` is null for an upgrade that did not start.
std::string JsonResultLine(int exit_code, std::optional<UpgradeStatus> status,
                           std::string_view text);

// Writes a progress line whenever percent or phase differ from the last one written.
class JsonProgressWriter {
 public:
  // The line to write for this reading of the progress state, or empty when nothing changed.
  std::string Update(std::int32_t percent, std::int32_t phase);

 private:
  std::optional<std::pair<std::int32_t, std::int32_t>> last_;
};

}  // namespace halvorn
