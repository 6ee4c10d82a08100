/*
 * Tests TokenizeJson, which fills caller-given slots with tokens in document order and returns a
 * result holding the token count and an error. Each token has a type, a position in the text and a
 * size that counts its direct children: keys for an object, elements for an array, and 1 for a key
 * that has a value. The Tokens helper turns the filled slots into Expected values, reading their
 * text through JsonTokenText. Valid cases compare the whole token list, error cases check the
 * error with a count of zero, and two tests pin the slot limit exactly.
 */
#include "firmware/json_tokenizer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {
namespace {

using T = JsonTokenType;

struct Expected {
  JsonTokenType type;
  std::string_view text;  // what the token covers: a string without quotes, a container whole
  std::size_t size;

  // The defaulted comparison compares the string_view contents, not their addresses.
  friend bool operator==(const Expected&, const Expected&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Expected& e) {
    return os << static_cast<int>(e.type) << " '" << e.text << "' size " << e.size;
  }
};

// Only the first result.count slots are read; after an error the count is 0, so the list comes
// back empty.
std::vector<Expected> Tokens(std::string_view text, std::span<JsonToken> slots,
                             JsonTokenizeResult& result) {
  result = TokenizeJson(text, slots);
  std::vector<Expected> out;
  for (std::size_t i = 0; i < result.count; ++i) {
    out.push_back({slots[i].type, JsonTokenText(text, slots[i]), slots[i].size});
  }
  return out;
}

struct ValidCase {
  const char* name;
  std::string text;
  std::vector<Expected> tokens;
};

class JsonTokenizerValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(JsonTokenizerValid, YieldsTokensInDocumentOrderWithSizes) {
  // Thirty-two slots are more than any valid case needs; the largest case yields eleven tokens.
  std::array<JsonToken, 32> slots{};
  JsonTokenizeResult result;
  const std::vector<Expected> tokens = Tokens(GetParam().text, slots, result);
  ASSERT_EQ(result.error, JsonError::kNone);
  EXPECT_EQ(tokens, GetParam().tokens);
}

// The cases show that the tokenizer is lenient: a key without a value is accepted with size 0, and
// a colon before any token is skipped. Escapes stay undecoded in the token text, and a top-level
// primitive may run to the end of the text. A zero byte ends the text, so in the eight-byte case
// only "[1]" is tokenized. Non-ASCII bytes are allowed inside strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTokenizerValid,
    ::testing::Values(
        ValidCase{"KeyCountsItsValue",
                  R"({"a":1})",
                  {{T::kObject, R"({"a":1})", 1}, {T::kString, "a", 1}, {T::kPrimitive, "1", 0}}},
        ValidCase{"CommaReturnsToTheObject",
                  R"({"a":1,"b":"x"})",
                  {{T::kObject, R"({"a":1,"b":"x"})", 2},
                   {T::kString, "a", 1},
                   {T::kPrimitive, "1", 0},
                   {T::kString, "b", 1},
                   {T::kString, "x", 0}}},
        ValidCase{"NestedContainers",
                  R"({"k":{"n":[1,[true],{}]},"m":"v"})",
                  {{T::kObject, R"({"k":{"n":[1,[true],{}]},"m":"v"})", 2},
                   {T::kString, "k", 1},
                   {T::kObject, R"({"n":[1,[true],{}]})", 1},
                   {T::kString, "n", 1},
                   {T::kArray, "[1,[true],{}]", 3},
                   {T::kPrimitive, "1", 0},
                   {T::kArray, "[true]", 1},
                   {T::kPrimitive, "true", 0},
                   {T::kObject, "{}", 0},
                   {T::kString, "m", 1},
                   {T::kString, "v", 0}}},
        ValidCase{"WhitespaceIsSkipped",
                  "\t{\r\n \"a\" : null }\n",
                  {{T::kObject, "{\r\n \"a\" : null }", 1},
                   {T::kString, "a", 1},
                   {T::kPrimitive, "null", 0}}},
        ValidCase{"EscapesStayRaw",
                  R"(["q\"s\/b\\\b\f\n\r\t\u00e9\uABCDz", "é"])",
                  {{T::kArray, R"(["q\"s\/b\\\b\f\n\r\t\u00e9\uABCDz", "é"])", 2},
                   {T::kString, R"(q\"s\/b\\\b\f\n\r\t\u00e9\uABCDz)", 0},
                   {T::kString, "é", 0}}},
        ValidCase{"KeyWithoutValueHasSizeZero",
                  R"({"a","b":2})",
                  {{T::kObject, R"({"a","b":2})", 2},
                   {T::kString, "a", 0},
                   {T::kString, "b", 1},
                   {T::kPrimitive, "2", 0}}},
        ValidCase{"ColonBeforeAnyToken", ":[1]", {{T::kArray, "[1]", 1}, {T::kPrimitive, "1", 0}}},
        ValidCase{"PrimitiveRunsToTheEnd", "-12.5e3", {{T::kPrimitive, "-12.5e3", 0}}},
        ValidCase{"ZeroByteEndsTheText",
                  std::string("[1]\0{\"x\"", 8),
                  {{T::kArray, "[1]", 1}, {T::kPrimitive, "1", 0}}},
        ValidCase{"EmptyTextHasNoTokens", "", {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct ErrorCase {
  const char* name;
  std::string text;
  JsonError error;
};

class JsonTokenizerError : public ::testing::TestWithParam<ErrorCase> {};

// No partial result is reported: on any error the count is 0, even when some tokens were already
// read.
TEST_P(JsonTokenizerError, ReportsTheError) {
  std::array<JsonToken, 32> slots{};
  const JsonTokenizeResult result = TokenizeJson(GetParam().text, slots);
  EXPECT_EQ(result.error, GetParam().error);
  EXPECT_EQ(result.count, 0u);
}

// ArrayOf(n) yields n + 1 tokens, one for the array and one per element, so ArrayOf(32) needs 33
// slots.
std::string ArrayOf(int elements, std::string_view element = "1") {
  std::string text = "[";
  for (int i = 0; i < elements; ++i) {
    text += i == 0 ? "" : ",";
    text += element;
  }
  return text + "]";
}

// kNoSlot means more tokens than slots; kIncomplete means the text, or a zero byte inside a
// string, ends while a container or string is still open; kInvalid covers broken nesting, bad
// escapes and primitive bytes outside printable ASCII.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTokenizerError,
    ::testing::Values(ErrorCase{"ThirtyThreeTokens", ArrayOf(32), JsonError::kNoSlot},
                      ErrorCase{"ThirtyThirdIsAString", ArrayOf(32, R"("s")"), JsonError::kNoSlot},
                      ErrorCase{"MismatchedBracket", R"({"a":1])", JsonError::kInvalid},
                      ErrorCase{"CloseWithoutOpen", "]", JsonError::kInvalid},
                      ErrorCase{"CloseTwice", "{}}", JsonError::kInvalid},
                      ErrorCase{"UnknownEscape", R"("a\x")", JsonError::kInvalid},
                      ErrorCase{"NonHexInUnicodeEscape", R"("\u12G4")", JsonError::kInvalid},
                      ErrorCase{"ControlCharInPrimitive", "[tr\x01ue]", JsonError::kInvalid},
                      ErrorCase{"DeleteCharInPrimitive", "[\x7f]", JsonError::kInvalid},
                      ErrorCase{"NonAsciiPrimitive", "[caf\xc3\xa9]", JsonError::kInvalid},
                      ErrorCase{"OpenObject", R"({"a":1)", JsonError::kIncomplete},
                      ErrorCase{"OpenInnerArray", "[{}", JsonError::kIncomplete},
                      ErrorCase{"UnterminatedString", R"(["abc])", JsonError::kIncomplete},
                      ErrorCase{"BackslashAtEnd", R"("abc\)", JsonError::kIncomplete},
                      ErrorCase{"ShortUnicodeEscapeAtEnd", R"("\u12)", JsonError::kIncomplete},
                      ErrorCase{"ZeroByteInsideString", std::string("\"ab\0\"", 5),
                                JsonError::kIncomplete}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(JsonTokenizer, FillsExactlyAllSlots) {
  std::array<JsonToken, 32> slots{};
  // Thirty-one elements plus the array make 32 tokens, exactly the slots given, which must
  // succeed, and the array's size is 31.
  const JsonTokenizeResult result = TokenizeJson(ArrayOf(31), slots);
  ASSERT_EQ(result.error, JsonError::kNone);
  EXPECT_EQ(result.count, 32u);
  EXPECT_EQ(slots[0].size, 31u);
}

TEST(JsonTokenizer, NeverWritesPastTheSlotsItIsGiven) {
  std::array<JsonToken, 4> slots{};
  slots[3].start = 12345;  // guard: lies outside the two slots handed over
  // "[1,2]" needs three tokens, but the span handed over covers only the first two slots.
  const JsonTokenizeResult result = TokenizeJson("[1,2]", std::span(slots).first(2));
  EXPECT_EQ(result.error, JsonError::kNoSlot);
  // slots[2] keeps the value it had from slots{}, so the tokenizer wrote nothing past the span.
  EXPECT_EQ(slots[2].type, JsonTokenType::kUndefined);
  EXPECT_EQ(slots[3].start, 12345u);
}

}  // namespace
}  // namespace halvorn
