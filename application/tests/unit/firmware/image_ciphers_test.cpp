/*
 * Checks the XTEA and XXTEA word ciphers used for firmware images: fixed expected outputs for one
 * block, encipher-then-decipher round trips, a many-block decipher that must agree with the
 * single-block one, and, when Botan is built in, agreement with Botan's XTEA. Blocks and keys are
 * arrays of 32-bit words. XxteaCode works in place on a signed word count: a positive count
 * enciphers and a negative one deciphers.
 */
#include "firmware/image_ciphers.h"

#include <gtest/gtest.h>

#include <vector>

#if HALVORN_HAVE_BOTAN
#include <botan/block_cipher.h>
#endif

namespace halvorn {
namespace {

TEST(ImageCiphersTest, XteaMatchesPublishedVectorAndInverts) {
  const TeaKey zero_key{};
  TeaBlock block{};
  // Input and output are separate blocks here; the many-block test passes one block as both, so
  // the single-block functions must also work in place.
  XteaEncipherBlock(TeaBlock{0, 0}, block, zero_key);
  EXPECT_EQ(block, (TeaBlock{0xDEE9D4D8, 0xF7131ED9}));

  const TeaKey key{0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  const TeaBlock plain{0x48564C4E, 0x12345678};
  TeaBlock cipher{};
  XteaEncipherBlock(plain, cipher, key);
  TeaBlock back{};
  // Only the round trip is checked for this key: deciphering with the same key must give back the
  // plaintext word for word.
  XteaDecipherBlock(cipher, back, key);
  EXPECT_EQ(back, plain);
}

// Blocks deciphered side by side must equal one block at a time, also in the blocks that do not
// fill a whole group of lanes.
TEST(ImageCiphersTest, ManyBlocksAtOnceEqualOneAtATime) {
  const TeaKey key{0x9ABCDEF0, 0x0FEDCBA9, 0x13579BDF, 0x2468ACE0};
  // The counts include zero, where nothing may change, runs just below, at and just above 16, and
  // a longer run that leaves a remainder.
  for (std::size_t count : {0u, 1u, 15u, 16u, 17u, 53u}) {
    std::vector<std::uint32_t> words(2 * count);
    // The words are index-derived filler, so every block differs; they are only ever deciphered,
    // as if they were ciphertext.
    for (std::size_t i = 0; i < words.size(); ++i)
      words[i] = static_cast<std::uint32_t>(i * 0x9E3779B1u + 0x7F4A7C15u);
    std::vector<std::uint32_t> expected = words;
    // The reference deciphers each block alone and in place, with block b held in words 2b and
    // 2b+1.
    for (std::size_t b = 0; b < count; ++b) {
      TeaBlock block{expected[2 * b], expected[2 * b + 1]};
      XteaDecipherBlock(block, block, key);
      expected[2 * b] = block[0];
      expected[2 * b + 1] = block[1];
    }
    // The batch call works in place over 2*count words, so afterwards the vector must equal the
    // reference built one block at a time.
    XteaDecipherBlocks(words.data(), count, key);
    EXPECT_EQ(words, expected) << count << " blocks";
  }
  // Runs the fixed cipher block from the first test through the batch path, which must undo it to
  // zeros just as the single-block decipher does.
  std::uint32_t zero_cipher[2] = {0xDEE9D4D8, 0xF7131ED9};
  XteaDecipherBlocks(zero_cipher, 1, TeaKey{});
  EXPECT_EQ(zero_cipher[0], 0u);
  EXPECT_EQ(zero_cipher[1], 0u);
}

#if HALVORN_HAVE_BOTAN
// Botan's XTEA reads blocks and keys as big-endian words; our words are the same numbers.
TEST(ImageCiphersTest, DeciphersWhatAnIndependentXteaEnciphers) {
  // Botan's create returns null when this build lacks the algorithm; the ASSERT then stops the
  // test before xtea is dereferenced.
  auto xtea = Botan::BlockCipher::create("XTEA");
  ASSERT_TRUE(xtea) << "this Botan has no XTEA";
  const TeaKey key{0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  std::vector<std::uint8_t> key_bytes;
  // Each key word becomes four bytes, most significant first, so Botan sees the same key numbers
  // as TeaKey.
  for (std::uint32_t k : key)
    for (int shift = 24; shift >= 0; shift -= 8)
      key_bytes.push_back(static_cast<std::uint8_t>(k >> shift));
  xtea->set_key(key_bytes);

  constexpr std::size_t kBlocks = 37;
  std::vector<std::uint32_t> plain(2 * kBlocks);
  for (std::size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<std::uint32_t>(i * 2654435761u);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : plain)
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<std::uint8_t>(w >> shift));
  // Botan enciphers all 37 eight-byte blocks in place, reading each word most significant byte
  // first.
  xtea->encrypt_n(bytes.data(), bytes.data(), kBlocks);
  std::vector<std::uint32_t> words(plain.size());
  // Reading the ciphertext back most significant byte first turns it into words comparable with
  // ours.
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = std::uint32_t{bytes[4 * i]} << 24 | std::uint32_t{bytes[4 * i + 1]} << 16 |
               std::uint32_t{bytes[4 * i + 2]} << 8 | bytes[4 * i + 3];

  // Enciphering the first block on our side checks agreement in one direction before the batch
  // decipher checks all 37 blocks in the other.
  TeaBlock first{};
  XteaEncipherBlock({plain[0], plain[1]}, first, key);
  EXPECT_EQ(first, (TeaBlock{words[0], words[1]}));
  XteaDecipherBlocks(words.data(), kBlocks, key);
  EXPECT_EQ(words, plain);
}
#endif

TEST(ImageCiphersTest, XxteaMatchesPublishedVectorAndInverts) {
  const TeaKey zero_key{};
  std::uint32_t words[2] = {0, 0};
  // Two words is the smallest array XxteaCode will code, and a return of 0 reports that it did.
  EXPECT_EQ(XxteaCode(words, 2, zero_key), 0);
  EXPECT_EQ(words[0], 0x053704ABu);
  EXPECT_EQ(words[1], 0x575D8C80u);

  // Long arrays take 6 passes; short ones up to 32.
  const TeaKey key{0x11111111, 0x22222222, 0x33333333, 0x44444444};
  // Each size is enciphered and must change, then deciphered with the negated count, which must
  // restore every word.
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
  // Fewer than two words are left alone in both directions: the call returns 1 and neither word
  // changes, including the one past n.
  for (std::int32_t n : {-1, 0, 1}) {
    std::uint32_t words[2] = {0xAAAAAAAA, 0x55555555};
    EXPECT_EQ(XxteaCode(words, n, key), 1);
    EXPECT_EQ(words[0], 0xAAAAAAAAu);
    EXPECT_EQ(words[1], 0x55555555u);
  }
}

}  // namespace
}  // namespace halvorn
