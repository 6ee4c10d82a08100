#pragma once

// A small JSON tokenizer for package manifests: it splits a text into a fixed number of token
// slots without allocating and without decoding anything. It is lenient where the manifest walk
// does not care (a primitive is any run of printable characters, a key need not be a string) and
// strict about structure (brackets must match, strings must end, escapes must be well formed).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace halvorn {

enum class JsonTokenType : std::uint8_t { kUndefined, kObject, kArray, kString, kPrimitive };

struct JsonToken {
  // Offset of a container that has not seen its closing bracket yet.
  static constexpr std::size_t kOpen = static_cast<std::size_t>(-1);

  JsonTokenType type = JsonTokenType::kUndefined;
  std::size_t start = kOpen;  // first character; a string's first character after the quote
  std::size_t end = kOpen;    // one past the last character; a string's closing quote
  // Keys of an object, elements of an array, 1 for a key string followed by its value (one per
  // value, should a key be given several), 0 for a value string or a primitive.
  std::size_t size = 0;
};

enum class JsonError : std::uint8_t {
  kNone,
  kNoSlot,      // more tokens than slots
  kInvalid,     // unmatched bracket, bad escape, control or non-ASCII character in a primitive
  kIncomplete,  // text ends inside a string or an open container
};

struct JsonTokenizeResult {
  JsonError error = JsonError::kNone;
  std::size_t count = 0;  // tokens written to the slots; 0 on error

  bool ok() const { return error == JsonError::kNone; }
};

// Tokenises `text` up to its end or its first zero byte. Tokens come in document order, each
// container before its contents.
JsonTokenizeResult TokenizeJson(std::string_view text, std::span<JsonToken> slots);

// The characters a token covers (a string without its quotes); empty for a token that is still
// open or whose offsets do not lie in `text`.
std::string_view JsonTokenText(std::string_view text, const JsonToken& token);

}  // namespace halvorn
