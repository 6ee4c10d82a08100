// Tokenizer and manifest walk on arbitrary text: no read outside the text or the slots, no hang,
// and tokens that describe the text they came from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firmware/firmware_package.h"
#include "firmware/json_tokenizer.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvorn::JsonToken;
  using halvorn::JsonTokenType;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::array<JsonToken, halvorn::kPackageManifestTokens> slots{};
  const halvorn::JsonTokenizeResult result = halvorn::TokenizeJson(text, slots);
  Check(result.count <= slots.size());
  Check(result.ok() || result.count == 0);
  for (std::size_t i = 0; i < result.count; ++i) {
    const JsonToken& token = slots[i];
    // Every token of a complete text is closed and lies in the text.
    Check(token.type != JsonTokenType::kUndefined);
    Check(token.start <= token.end && token.end <= text.size());
    // Every count in a size is a later token, whatever the text's shape.
    Check(token.size <= result.count - i - 1);
    switch (token.type) {
      case JsonTokenType::kObject:
        Check(text[token.start] == '{' && text[token.end - 1] == '}');
        break;
      case JsonTokenType::kArray:
        Check(text[token.start] == '[' && text[token.end - 1] == ']');
        break;
      case JsonTokenType::kString:
        Check(token.start > 0 && text[token.start - 1] == '"' && token.end < text.size() &&
              text[token.end] == '"');
        break;
      default:
        Check(token.end > token.start);
        break;
    }
  }

  halvorn::PackageManifest manifest;
  if (halvorn::ReadPackageManifest(text, manifest)) {
    Check(!manifest.bin_file.empty() && !manifest.dat_file.empty());
    Check(manifest.bin_file.size() <= size && manifest.dat_file.size() <= size);
  }
  return 0;
}
