/*
 * Splits a JSON text into tokens written to caller-given slots in one left-to-right pass.
 * Containers are added with an open end and closed by a matching bracket, so a token is open
 * exactly while its end is kOpen, and InnermostOpen finds the current container by scanning back.
 * parent_ names the token that counts the next item: a container, or a key from its colon up to
 * the next comma. On any error the count is 0, though the slots already written keep their
 * contents.
 */
#include "firmware/json_tokenizer.h"

namespace halvorn {

namespace {

constexpr std::size_t kNoToken = static_cast<std::size_t>(-1);

// Printable ASCII, the only characters a primitive may hold.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;

constexpr bool IsContainer(JsonTokenType type) {
  return type == JsonTokenType::kObject || type == JsonTokenType::kArray;
}

constexpr bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool EndsPrimitive(char c) {
  switch (c) {
    case '\t':
    case '\r':
    case '\n':
    case ' ':
    case ',':
    case ':':
    case ']':
    case '}':
      return true;
    default:
      return false;
  }
}

class Tokenizer {
 public:
  Tokenizer(std::string_view text, std::span<JsonToken> slots) : text_(text), slots_(slots) {
    // A zero byte ends the text, as it would a C string.
    const std::size_t zero = text_.find('\0');
    // For example "[1]\0[2]" is read as "[1]" alone.
    if (zero != std::string_view::npos) {
      text_ = text_.substr(0, zero);
    }
  }

  JsonTokenizeResult Run() {
    for (pos_ = 0; pos_ < text_.size(); ++pos_) {
      JsonError error = JsonError::kNone;
      const char c = text_[pos_];
      switch (c) {
        case '{':
        case '[':
          error = OpenContainer(c == '{' ? JsonTokenType::kObject : JsonTokenType::kArray);
          break;
        case '}':
        case ']':
          error = CloseContainer(c == '}' ? JsonTokenType::kObject : JsonTokenType::kArray);
          break;
        case '"':
          error = ReadString();
          break;
        case '\t':
        case '\r':
        case '\n':
        case ' ':
          break;
        case ':':
          // The token before the colon is a key: its value is counted in the key's size.
          parent_ = next_ == 0 ? kNoToken : next_ - 1;
          break;
        case ',':
          // After a key's value the next item belongs to the enclosing container again.
          if (parent_ != kNoToken && !IsContainer(slots_[parent_].type)) {
            parent_ = InnermostOpen(next_);
          }
          break;
        default:
          error = ReadPrimitive();
          break;
      }
      if (error != JsonError::kNone) {
        return {error, 0};
      }
    }
    // A container still open at the end, as in "[1,2", makes the whole text incomplete.
    if (InnermostOpen(next_) != kNoToken) {
      return {JsonError::kIncomplete, 0};
    }
    return {JsonError::kNone, next_};
  }

 private:
  // Only containers are ever left open, so this is also the innermost open container.
  std::size_t InnermostOpen(std::size_t before) const {
    for (std::size_t i = before; i > 0; --i) {
      const JsonToken& token = slots_[i - 1];
      // Strings and primitives are added with both offsets set, so only a container can match;
      // slots at or after `before` are never looked at.
      if (token.start != JsonToken::kOpen && token.end == JsonToken::kOpen) {
        return i - 1;
      }
    }
    return kNoToken;
  }

  // Takes the next slot for a token and counts it in its parent.
  JsonToken* Add(JsonTokenType type, std::size_t start, std::size_t end) {
    // The slot check comes before the parent's count, so a token that does not fit is not counted.
    if (next_ == slots_.size()) {
      return nullptr;
    }
    if (parent_ != kNoToken) {
      ++slots_[parent_].size;
    }
    JsonToken& token = slots_[next_++];
    token = JsonToken{type, start, end, 0};
    return &token;
  }

  JsonError OpenContainer(JsonTokenType type) {
    if (Add(type, pos_, JsonToken::kOpen) == nullptr) {
      return JsonError::kNoSlot;
    }
    parent_ = next_ - 1;
    return JsonError::kNone;
  }

  JsonError CloseContainer(JsonTokenType type) {
    const std::size_t open = InnermostOpen(next_);
    if (open == kNoToken || slots_[open].type != type) {
      return JsonError::kInvalid;
    }
    slots_[open].end = pos_ + 1;
    // The parent becomes the container around the closed one, not a key it was the value of, so
    // the next comma leaves it alone: {"a":{"b":1},"c":2} ends with the outer object at size 2.
    parent_ = InnermostOpen(open);
    return JsonError::kNone;
  }

  JsonError ReadString() {
    const std::size_t start = pos_ + 1;
    for (std::size_t at = start; at < text_.size(); ++at) {
      const char c = text_[at];
      if (c == '"') {
        // For "ab" at offset 0 the token is start 1, end 3 (the closing quote), so JsonTokenText
        // gives ab; pos_ left on the quote lets the main loop step past it.
        if (Add(JsonTokenType::kString, start, at) == nullptr) {
          return JsonError::kNoSlot;
        }
        pos_ = at;
        return JsonError::kNone;
      }
      if (c != '\\') {
        continue;
      }
      ++at;
      if (at == text_.size()) {
        return JsonError::kIncomplete;
      }
      switch (text_[at]) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int digit = 0; digit < 4; ++digit) {
            ++at;
            if (at == text_.size()) {
              return JsonError::kIncomplete;
            }
            if (!IsHexDigit(text_[at])) {
              return JsonError::kInvalid;
            }
          }
          break;
        default:
          return JsonError::kInvalid;
      }
    }
    return JsonError::kIncomplete;
  }

  JsonError ReadPrimitive() {
    const std::size_t start = pos_;
    // The main loop sends here only characters that do not end a primitive, so at least one is
    // read and pos_ = at - 1 below never falls before start.
    std::size_t at = start;
    // Quotes and opening brackets do not end a primitive, so ab{ is a single primitive.
    for (; at < text_.size() && !EndsPrimitive(text_[at]); ++at) {
      const auto c = static_cast<unsigned char>(text_[at]);
      if (c < kFirstPrintable || c > kLastPrintable) {
        return JsonError::kInvalid;
      }
    }
    if (Add(JsonTokenType::kPrimitive, start, at) == nullptr) {
      return JsonError::kNoSlot;
    }
    // The delimiter is read by the main loop.
    pos_ = at - 1;
    return JsonError::kNone;
  }

  std::string_view text_;
  std::span<JsonToken> slots_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  std::size_t parent_ = kNoToken;
};

}  // namespace

JsonTokenizeResult TokenizeJson(std::string_view text, std::span<JsonToken> slots) {
  return Tokenizer(text, slots).Run();
}

std::string_view JsonTokenText(std::string_view text, const JsonToken& token) {
  // An open container's end is kOpen, larger than any text size, so it yields an empty view.
  if (token.start > token.end || token.end > text.size()) {
    return {};
  }
  return text.substr(token.start, token.end - token.start);
}

}  // namespace halvorn
