#include "firmware/image_ciphers.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvorn {
namespace {

TEST(ImageCiphersTest, XteaMatchesPublishedVectorAndInverts) {
  const TeaKey zero_key{};
  TeaBlock block{};
  XteaEncipherBlock(TeaBlock{0, 0}, block, zero_key);
  EXPECT_EQ(block, (TeaBlock{0xDEE9D4D8, 0xF7131ED9}));

  const TeaKey key{0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  const TeaBlock plain{0x48564C4E, 0x12345678};
  TeaBlock cipher{};
  XteaEncipherBlock(plain, cipher, key);
  TeaBlock back{};
  XteaDecipherBlock(cipher, back, key);
  EXPECT_EQ(back, plain);
}

TEST(ImageCiphersTest, XxteaMatchesPublishedVectorAndInverts) {
  const TeaKey zero_key{};
  std::uint32_t words[2] = {0, 0};
  EXPECT_EQ(XxteaCode(words, 2, zero_key), 0);
  EXPECT_EQ(words[0], 0x053704ABu);
  EXPECT_EQ(words[1], 0x575D8C80u);

  // Long arrays take 6 passes; short ones up to 32.
  const TeaKey key{0x11111111, 0x22222222, 0x33333333, 0x44444444};
  for (std::int32_t n : {2, 3, 53, 1000}) {
    std::vector<std::uint32_t> data(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint32_t>(i * 7919);
    const auto original = data;
    EXPECT_EQ(XxteaCode(data.data(), n, key), 0);
    EXPECT_NE(data, original);
    EXPECT_EQ(XxteaCode(data.data(), -n, key), 0);
    EXPECT_EQ(data, original) << "n = " << n;
  }
}

TEST(ImageCiphersTest, XxteaLeavesOneWordOrNoneAlone) {
  const TeaKey key{1, 2, 3, 4};
  for (std::int32_t n : {-1, 0, 1}) {
    std::uint32_t words[2] = {0xAAAAAAAA, 0x55555555};
    EXPECT_EQ(XxteaCode(words, n, key), 1);
    EXPECT_EQ(words[0], 0xAAAAAAAAu);
    EXPECT_EQ(words[1], 0x55555555u);
  }
}

}  // namespace
}  // namespace halvorn
