// Text that comes from udev, sysfs and device strings: the attribute number parsers against a
// plain reading of their rule, the UTF-8 and UTF-16 conversions against each other, and the
// interface-path matchers, which must not care about letter case.

#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/logic/text_format.h"
#include "devices/device_identification.h"
#include "platform/linux/linux_names.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string_view Trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// 1 to `digits` digits of `base` and nothing else, no larger than 0xFFFF.
std::optional<std::uint16_t> Plain(std::string_view text, std::size_t digits, int base) {
  text = Trimmed(text);
  if (text.empty() || text.size() > digits) return std::nullopt;
  for (char c : text)
    if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(c))
                   : !std::isdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

unsigned PathVerdicts(std::string_view path) {
  using namespace halvorn;
  return IsAtmelDfuPath(path) << 0 | IsPipeBootloaderPath(path) << 1 |
         IsHidUpgradeModePath(path) << 2 | IsUpgradeModePath(path) << 3 |
         IsControlInterfacePath(path) << 4 | IsDeviceCollectionPath(path) << 5 |
         IsGuidNamedHidPath(path) << 6 | IsMakerDevicePath(path) << 7;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Check(halvorn::ParseHexAttribute(text) == Plain(text, 4, 16));
  Check(halvorn::ParseDecimalAttribute(text) == Plain(text, 5, 10));

  // Whatever UTF-8 turns into is well-formed UTF-16, which survives a round trip unchanged.
  const std::u16string wide = halvorn::Utf8ToUtf16(text);
  Check(wide.size() <= size);
  Check(halvorn::Utf8ToUtf16(halvorn::Utf16ToUtf8(wide)) == wide);

  // The bytes read as UTF-16 units: a round trip keeps them, lone surrogates becoming U+FFFD.
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  std::u16string expected = units;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const bool high = expected[i] >= 0xD800 && expected[i] <= 0xDBFF;
    const bool low = expected[i] >= 0xDC00 && expected[i] <= 0xDFFF;
    if (high && i + 1 < expected.size() && expected[i + 1] >= 0xDC00 && expected[i + 1] <= 0xDFFF)
      ++i;
    else if (high || low)
      expected[i] = 0xFFFD;
  }
  Check(halvorn::Utf8ToUtf16(halvorn::Utf16ToUtf8(units)) == expected);

  const unsigned verdicts = PathVerdicts(text);
  Check(PathVerdicts(Upper(text)) == verdicts);
  Check(PathVerdicts(Lower(text)) == verdicts);
  Check(halvorn::SamePathIgnoringCase(text, Lower(text)));
  const halvorn::HidAttributes attributes{halvorn::kMakerVendorId, 0xE09F, 0x0500};
  const halvorn::HidCaps caps{0x01, 0x08, 7, 0, 0};
  Check(halvorn::PassesUsageTest(attributes, caps, text) ==
        halvorn::PassesUsageTest(attributes, caps, Upper(text)));
  return 0;
}
