/*
 * Implements the two ciphers used by the image container: XxteaCode runs the whole-array cipher in
 * place in either direction, chosen by the sign of the count, and the XTEA functions cipher
 * two-word blocks. XteaDecipherBlocks gives the same words as XteaDecipherBlock on each block,
 * only faster; no state is kept between calls.
 */
#include "firmware/image_ciphers.h"

namespace halvorn {
namespace {

// Blocks deciphered side by side: enough independent lanes for the compiler to fill vector
// registers and hide the latency of each round's dependent steps.
constexpr std::size_t kXteaLanes = 16;

std::uint32_t XxteaMix(std::uint32_t sum, std::uint32_t y, std::uint32_t z, std::uint32_t p,
                       std::uint32_t e, const TeaKey& key) {
  // The key word is picked by the low two bits of the word position p, XORed with e taken from the
  // running sum, so neighbouring words and successive passes use different key words.
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
}

}  // namespace

int XxteaCode(std::uint32_t* words, std::int32_t n, const TeaKey& key) {
  if (n >= -1 && n <= 1) return 1;
  const bool encipher = n > 1;
  // Negated in unsigned arithmetic so that the most negative count cannot overflow.
  const std::uint32_t count =
      encipher ? static_cast<std::uint32_t>(n) : 0u - static_cast<std::uint32_t>(n);
  // Short arrays get more passes: 2 words give 6 + 26 = 32 passes, 10 words give 11, and from 53
  // words on it stays at 6.
  std::uint32_t passes = 6 + 52 / count;
  if (encipher) {
    std::uint32_t sum = 0;
    // z holds the already enciphered word before the one being mixed; starting with the last word
    // makes the array wrap around.
    std::uint32_t z = words[count - 1];
    do {
      sum += kTeaDelta;
      const std::uint32_t e = (sum >> 2) & 3;
      std::uint32_t p = 0;
      for (; p < count - 1; ++p) {
        const std::uint32_t y = words[p + 1];
        z = words[p] += XxteaMix(sum, y, z, p, e, key);
      }
      const std::uint32_t y = words[0];
      z = words[count - 1] += XxteaMix(sum, y, z, p, e, key);
    } while (--passes != 0);
  } else {
    // Deciphering starts at the sum the enciphering ended on (passes × delta, mod 2^32) and undoes
    // the steps from the last word back to word 0.
    std::uint32_t sum = passes * kTeaDelta;
    std::uint32_t y = words[0];
    do {
      const std::uint32_t e = (sum >> 2) & 3;
      std::uint32_t p = count - 1;
      for (; p > 0; --p) {
        const std::uint32_t z = words[p - 1];
        y = words[p] -= XxteaMix(sum, y, z, p, e, key);
      }
      const std::uint32_t z = words[count - 1];
      y = words[0] -= XxteaMix(sum, y, z, p, e, key);
      sum -= kTeaDelta;
    } while (--passes != 0);
  }
  return 0;
}

void XteaEncipherBlock(const TeaBlock& in, TeaBlock& out, const TeaKey& key) {
  std::uint32_t v0 = in[0];
  std::uint32_t v1 = in[1];
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < kXteaCycles; ++i) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    sum += kTeaDelta;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
  }
  out = {v0, v1};
}

void XteaDecipherBlock(const TeaBlock& in, TeaBlock& out, const TeaKey& key) {
  std::uint32_t v0 = in[0];
  std::uint32_t v1 = in[1];
  std::uint32_t sum = kXteaCycles * kTeaDelta;
  for (std::uint32_t i = 0; i < kXteaCycles; ++i) {
    v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    sum -= kTeaDelta;
    v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
  }
  out = {v0, v1};
}

void XteaDecipherBlocks(std::uint32_t* words, std::size_t count, const TeaKey& key) {
  // The round keys depend on the round only: work them out once for all blocks.
  std::array<std::uint32_t, kXteaCycles> first_key{}, second_key{};
  std::uint32_t sum = kXteaCycles * kTeaDelta;
  for (std::uint32_t i = 0; i < kXteaCycles; ++i) {
    // Same order as XteaDecipherBlock: the v1 term uses the sum before the step down, the v0 term
    // the sum after it.
    second_key[i] = sum + key[(sum >> 11) & 3];
    sum -= kTeaDelta;
    first_key[i] = sum + key[sum & 3];
  }
  std::size_t block = 0;
  // Whole groups of 16 blocks share the precomputed round keys; their halves are gathered into
  // separate arrays so each inner loop does one operation across all lanes.
  for (; block + kXteaLanes <= count; block += kXteaLanes) {
    std::uint32_t* lanes = words + 2 * block;
    std::array<std::uint32_t, kXteaLanes> v0, v1;
    for (std::size_t l = 0; l < kXteaLanes; ++l) {
      v0[l] = lanes[2 * l];
      v1[l] = lanes[2 * l + 1];
    }
    for (std::uint32_t i = 0; i < kXteaCycles; ++i) {
      for (std::size_t l = 0; l < kXteaLanes; ++l)
        v1[l] -= (((v0[l] << 4) ^ (v0[l] >> 5)) + v0[l]) ^ second_key[i];
      for (std::size_t l = 0; l < kXteaLanes; ++l)
        v0[l] -= (((v1[l] << 4) ^ (v1[l] >> 5)) + v1[l]) ^ first_key[i];
    }
    for (std::size_t l = 0; l < kXteaLanes; ++l) {
      lanes[2 * l] = v0[l];
      lanes[2 * l + 1] = v1[l];
    }
  }
  // Fewer than 16 blocks remain here, e.g. 3 for a count of 35; they go one at a time.
  for (; block < count; ++block) {
    TeaBlock pair{words[2 * block], words[2 * block + 1]};
    XteaDecipherBlock(pair, pair, key);
    words[2 * block] = pair[0];
    words[2 * block + 1] = pair[1];
  }
}

}  // namespace halvorn
