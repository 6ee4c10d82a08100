#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvorn {

// Both ciphers work on 32-bit words; byte strings are read as little-endian words by the caller.
using TeaKey = std::array<std::uint32_t, 4>;
using TeaBlock = std::array<std::uint32_t, 2>;

inline constexpr std::uint32_t kTeaDelta = 0x9E3779B9;
inline constexpr std::uint32_t kXteaCycles = 32;

// Corrected block TEA over a whole array. n > 1 enciphers words[0 .. n-1] in place, n < -1
// deciphers words[0 .. -n-1] in place; both return 0. For -1 <= n <= 1 the words are left alone
// and the result is 1.
int XxteaCode(std::uint32_t* words, std::int32_t n, const TeaKey& key);

// XTEA with 32 cycles on one 8-byte block; `in` is left unchanged (it may be the same object as
// `out`). The first word is the first half of the pair.
void XteaEncipherBlock(const TeaBlock& in, TeaBlock& out, const TeaKey& key);
void XteaDecipherBlock(const TeaBlock& in, TeaBlock& out, const TeaKey& key);

// Deciphers `count` consecutive blocks (2 × count words, each pair a block as above) in place.
// The blocks are independent, so several go through the rounds side by side; the result equals
// XteaDecipherBlock on each.
void XteaDecipherBlocks(std::uint32_t* words, std::size_t count, const TeaKey& key);

}  // namespace halvorn
