/*
 * Turns device listings and upgrade progress into JSON text for scripts. The quoting helper
 * escapes the product strings and result texts. The list and line builders compose objects by
 * string concatenation. JsonProgressWriter sits in front of JsonProgressLine and drops repeated
 * readings. Every line-producing function ends its text with "\n", so callers write the results
 * straight to a stream.
 */
#include "app/logic/json_output.h"

#include <cstdio>

namespace halvorn {

std::string JsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04X", b);
      out += code;
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string JsonDeviceList(const std::vector<ListedDevice>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const ListedDevice& d = devices[i];
    std::string image = "null";
    if (d.image)
      image = "{\"id\": " + std::to_string(d.image->id) +
              ", \"vendor_id\": " + std::to_string(d.image->vendor_id) +
              ", \"product_id\": " + std::to_string(d.image->product_id) +
              ", \"version\": " + std::to_string(d.image->version) + "}";
    // The first object follows "[" on a new line and every later one follows a comma. Two devices
    // give "[\n  {...},\n  {...}\n]\n", and none gives "[]\n".
    out += (i == 0 ? "\n  " : ",\n  ");
    out += "{\"index\": " + std::to_string(d.index) +
           ", \"vendor_id\": " + std::to_string(d.vendor_id) +
           ", \"product_id\": " + std::to_string(d.product_id) +
           ", \"version\": " + std::to_string(d.version) +
           ", \"product\": " + JsonQuoted(d.product) + ", \"image\": " + image + "}";
  }
  return out + (devices.empty() ? "]\n" : "\n]\n");
}

std::string JsonProgressLine(std::int32_t percent, std::int32_t phase) {
  return "{\"event\": \"progress\", \"percent\": " + std::to_string(percent) +
         ", \"phase\": " + std::to_string(phase) + "}\n";
}

std::string JsonResultLine(int exit_code, std::optional<UpgradeStatus> status,
                           std::string_view text) {
  // The buffer holds the quoted form "\"0x%08X\"" (12 characters and the terminator); status 0x2A
  // is written as "0x0000002A" in quotes.
  char code[16] = "null";
  if (status) std::snprintf(code, sizeof code, "\"0x%08X\"", static_cast<unsigned>(*status));
  return "{\"event\": \"result\", \"exit_code\": " + std::to_string(exit_code) +
         ", \"status\": " + code + ", \"text\": " + JsonQuoted(text) + "}\n";
}

// last_ starts empty, so the first reading always yields a line. Readings (40,3), (40,3), (41,3)
// yield two lines.
std::string JsonProgressWriter::Update(std::int32_t percent, std::int32_t phase) {
  const std::pair reading{percent, phase};
  if (last_ == reading) return {};
  last_ = reading;
  return JsonProgressLine(percent, phase);
}

}  // namespace halvorn
