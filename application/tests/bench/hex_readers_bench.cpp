// Throughput of the Intel HEX readers on a text of about 1 MB, the size of the largest images.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/hex_readers.h"

namespace {

// The generator stops at the first record that takes the text to at least 1 MiB (1,048,576
// characters), so the text runs slightly over this.
constexpr std::size_t kTextSize = 1 << 20;
// Each data record is 45 characters: the colon, 42 hex digits for count, address, type, 16 data
// bytes and checksum, and CRLF. About 23,300 records fill the text.
constexpr std::size_t kRecordBytes = 16;

// The checksum is the two's complement of the low byte of the sum of every byte written before it.
// With a byte sum of 0x300, the low byte is 0, so 0x100 is passed and masked to "00".
void AppendRecord(std::string& text, std::uint8_t type, std::uint16_t address,
                  const std::uint8_t* data, std::size_t count) {
  // Two digits plus the terminator that snprintf writes.
  char digits[3];
  unsigned sum = 0;
  auto put = [&](unsigned byte) {
    // The mask keeps "%02X" at two digits, which matters for the checksum value 0x100.
    std::snprintf(digits, sizeof digits, "%02X", byte & 0xFFu);
    text += digits;
    sum += byte;
  };
  text += ':';
  put(static_cast<unsigned>(count));
  put(address >> 8u);
  put(address & 0xFFu);
  put(type);
  for (std::size_t i = 0; i < count; ++i) put(data[i]);
  put(0x100u - (sum & 0xFFu));
  text += "\r\n";
}

// About kTextSize bytes of 16-byte data records. With a span below 64 KiB the addresses cycle
// through [0, span) with no address records (what the DFU and pipe readers take); otherwise they
// run upwards from 0 with an extended linear address record at each 64 KiB step.
std::string MakeHexText(std::uint32_t span) {
  std::string text;
  // Reserves about the final size up front, so the string does not keep regrowing as it is built.
  text.reserve(kTextSize + 64);
  std::uint8_t data[kRecordBytes];
  std::uint32_t address = 0;
  std::uint32_t seed = 1;
  while (text.size() < kTextSize) {
    // This also fires at address 0, so the linear text starts with an address record. Address
    // 0x10000 gives base {0x00, 0x01}. The loop stops near 0x5B000, after six such records, so a
    // span of 0x100000 only switches the mode.
    if (span >= 0x10000 && address % 0x10000 == 0) {
      const std::uint8_t base[2] = {static_cast<std::uint8_t>(address >> 24),
                                    static_cast<std::uint8_t>(address >> 16)};
      AppendRecord(text, halvorn::kHexTypeExtendedLinearAddress, 0, base, 2);
    }
    for (auto& byte : data) {
      // A fixed linear congruential sequence, so every run builds the same text.
      seed = seed * 1103515245u + 12345u;
      byte = static_cast<std::uint8_t>(seed >> 16);
    }
    // Only the low 16 bits go in the record; the upper bits travel in the address record.
    AppendRecord(text, halvorn::kHexTypeData, static_cast<std::uint16_t>(address), data,
                 kRecordBytes);
    address += kRecordBytes;
    // With span 0x7000, after 1,792 records the address wraps from 0x7000 to 0, so each address is
    // written about 13 times.
    if (span < 0x10000) address %= span;
  }
  AppendRecord(text, halvorn::kHexTypeEndOfFile, 0, nullptr, 0);
  return text;
}

// Built on first use and then shared by both flat benchmarks, outside any timed loop.
const std::string& FlatText() {
  static const std::string text = MakeHexText(0x7000);
  return text;
}

const std::string& LinearText() {
  static const std::string text = MakeHexText(0x100000);
  return text;
}

void BM_ReadDfuHexImage(benchmark::State& state) {
  const auto text = halvorn::HexText(FlatText());
  // The second argument equals the 0x7000 span of FlatText.
  halvorn::DfuImage image(0x8000, 0x7000);
  for (auto _ : state) {
    if (!halvorn::ReadDfuHexImage(text, image)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(image.bytes.data());
  }
  // The throughput counts HEX text characters read, not decoded bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadDfuHexImage);

void BM_ReadPipeHexImage(benchmark::State& state) {
  const auto text = halvorn::HexText(FlatText());
  static halvorn::PipeImage image;
  for (auto _ : state) {
    if (!halvorn::ReadPipeHexImage(text, image)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPipeHexImage);

void BM_ReadRangedHexImage(benchmark::State& state) {
  const auto text = halvorn::HexText(LinearText());
  for (auto _ : state) {
    // The result is built inside the loop, so its construction counts in each iteration.
    auto image = halvorn::ReadRangedHexImage(text);
    if (!image) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRangedHexImage);

void BM_ReadRegionHexImage(benchmark::State& state) {
  const auto text = halvorn::HexText(LinearText());
  // Two-byte units covering bytes 0x1000 to 0x7FFFF, in two regions.
  const std::vector<halvorn::MemoryRegion> device = {
      {halvorn::kRegionKindProgrammable, 0x0800, 0x20000, std::vector<std::uint8_t>(0x3F000, 0xFF)},
      {halvorn::kRegionKindProgrammable, 0x20000, 0x40000,
       std::vector<std::uint8_t>(0x40000, 0xFF)},
  };
  // Declared outside the loop and handed to every call.
  std::vector<halvorn::MemoryRegion> image;
  for (auto _ : state) {
    if (!halvorn::ReadRegionHexImage(text, device, 2, image)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRegionHexImage);

}  // namespace
