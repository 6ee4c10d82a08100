/*
 * Reads a firmware package. The zip archive is opened, and manifest.json is tokenized into a fixed
 * array of JSON tokens. A single pass over those tokens takes out the dat_file and bin_file names.
 * Those names then select the two entries read as init packet and firmware. The walk never
 * recurses: unwanted values are passed over by counting the child tokens still owed. Every failure
 * resets the output, so callers see either a full result or an empty one.
 */
#include "firmware/firmware_package.h"

#include <array>

#include "firmware/json_tokenizer.h"
#include "firmware/zip_archive.h"

namespace halvorn {

namespace {

constexpr std::string_view kManifestKeyText = "manifest";
constexpr std::string_view kApplicationKeyText = "application";
constexpr std::string_view kBinFileKeyText = "bin_file";
constexpr std::string_view kDatFileKeyText = "dat_file";

// The root object holds only the "manifest" key; "application" needs both payload keys.
constexpr std::size_t kRootKeys = 1;
constexpr std::size_t kMinApplicationKeys = 2;

// States in the order the accepted shape is met. kSkip returns to the state saved in after_skip,
// and kDone ignores every remaining token.
enum class WalkState {
  kRoot,
  kManifestKey,
  kManifestObject,
  kManifestMember,
  kApplicationObject,
  kApplicationMember,
  kBinValue,
  kDatValue,
  kSkip,
  kDone,
};

bool IsObject(const JsonToken& token) {
  return token.type == JsonTokenType::kObject;
}
bool IsString(const JsonToken& token) {
  return token.type == JsonTokenType::kString;
}

// One pass over the tokens, one token per step, so the walk ends after at most as many steps as
// there are tokens whatever sizes the text declares.
bool WalkManifest(std::string_view text, std::span<const JsonToken> tokens,
                  PackageManifest& manifest) {
  WalkState state = WalkState::kRoot;
  WalkState after_skip = WalkState::kRoot;
  std::size_t remaining_keys = 0;
  std::size_t skip_owed = 0;  // tokens of the skipped value still to pass over

  // A key's size is the number of values it was given; a key with none has nothing to skip.
  const auto skip_value_of = [&](const JsonToken& key, WalkState back) {
    if (key.size == 0) {
      state = back;
    } else {
      skip_owed = key.size;
      after_skip = back;
      state = WalkState::kSkip;
    }
  };

  for (const JsonToken& token : tokens) {
    const std::string_view token_text = JsonTokenText(text, token);
    switch (state) {
      case WalkState::kRoot:
        if (!IsObject(token) || token.size != kRootKeys) {
          return false;
        }
        state = WalkState::kManifestKey;
        break;
      case WalkState::kManifestKey:
        if (!IsString(token) || token_text != kManifestKeyText || token.size != 1) {
          return false;
        }
        state = WalkState::kManifestObject;
        break;
      case WalkState::kManifestObject:
        if (!IsObject(token) || token.size == 0) {
          return false;
        }
        remaining_keys = token.size;
        state = WalkState::kManifestMember;
        break;
      case WalkState::kManifestMember:
        if (!IsString(token)) {
          return false;
        }
        // Once "application" is found, later manifest keys are never examined, because the walk
        // ends inside its object.
        if (token_text == kApplicationKeyText) {
          if (token.size != 1) {
            return false;
          }
          state = WalkState::kApplicationObject;
        } else {
          if (remaining_keys <= 1) {
            return false;  // the last key was not "application"
          }
          --remaining_keys;
          skip_value_of(token, WalkState::kManifestMember);
        }
        break;
      case WalkState::kApplicationObject:
        if (!IsObject(token) || token.size < kMinApplicationKeys) {
          return false;
        }
        remaining_keys = token.size;
        state = WalkState::kApplicationMember;
        break;
      case WalkState::kApplicationMember:
        // With application's keys used up, this token is the first one after its object. It and
        // all later tokens are ignored.
        if (remaining_keys == 0) {
          state = WalkState::kDone;
          break;
        }
        // The count drops before the type check, so a skipped member also uses up a key.
        --remaining_keys;
        if (!IsString(token)) {
          return false;
        }
        if (token_text == kBinFileKeyText) {
          state = WalkState::kBinValue;
        } else if (token_text == kDatFileKeyText) {
          state = WalkState::kDatValue;
        } else {
          skip_value_of(token, WalkState::kApplicationMember);
        }
        break;
      case WalkState::kBinValue:
      case WalkState::kDatValue:
        // A value must be a plain string. An object, array or number here is refused, not skipped.
        // A repeated key overwrites the earlier name.
        if (!IsString(token) || token.size != 0) {
          return false;
        }
        (state == WalkState::kBinValue ? manifest.bin_file : manifest.dat_file) = token_text;
        state = WalkState::kApplicationMember;
        break;
      case WalkState::kSkip:
        // skip_owed >= 1 here, and each token owes its own children in place of itself.
        skip_owed = skip_owed + token.size - 1;
        if (skip_owed == 0) {
          state = after_skip;
        }
        break;
      case WalkState::kDone:
        break;
    }
  }
  // Tokens may end mid-walk. Success needs only both names set and nonempty, so "bin_file": ""
  // fails.
  return !manifest.bin_file.empty() && !manifest.dat_file.empty();
}

std::string_view AsText(const std::vector<std::uint8_t>& bytes) {
  // A view over the vector's own bytes, valid only while manifest_text lives.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool ReadPackageManifest(std::string_view text, PackageManifest& manifest) {
  manifest = {};
  // Tokens live in a fixed stack array; only the first count are walked.
  std::array<JsonToken, kPackageManifestTokens> slots{};
  const JsonTokenizeResult tokens = TokenizeJson(text, slots);
  if (!tokens.ok() || tokens.count == 0 ||
      !WalkManifest(text, std::span(slots).first(tokens.count), manifest)) {
    manifest = {};
    return false;
  }
  return true;
}

bool ReadFirmwarePackage(std::span<const std::uint8_t> package, FirmwarePackage& contents) {
  contents = {};
  ZipArchive archive;
  // Fewer than three entries cannot hold a manifest, an init packet and a firmware.
  if (!archive.Open(package) || archive.EntryCount() < kPackageMinEntries) {
    return false;
  }
  std::vector<std::uint8_t> manifest_text;
  PackageManifest manifest;
  // The manifest must parse before its names can be looked up. Each entry is capped at
  // kPackageMaxEntrySize. An init_packet already filled when a later step fails is cleared below.
  if (!archive.ReadEntry(kPackageManifestEntry, kPackageMaxEntrySize, manifest_text) ||
      !ReadPackageManifest(AsText(manifest_text), manifest) ||
      !archive.ReadEntry(manifest.dat_file, kPackageMaxEntrySize, contents.init_packet) ||
      !archive.ReadEntry(manifest.bin_file, kPackageMaxEntrySize, contents.firmware)) {
    contents = {};
    return false;
  }
  return true;
}

}  // namespace halvorn
