// Unpacking the largest image the catalogue carries (about 0.9 MB of HEX text): the identity
// lookup runs on every selection change and must stay well below a frame; the full unpack runs
// once per upgrade.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "firmware/firmware_catalogue.h"
#include "firmware/image_container.h"
#include "firmware/image_key.h"
#include "firmware/image_unpack.h"

namespace halvorn {
namespace {

// HEX text of `size` bytes or a little more: 16-byte data records, address records every 64 KiB.
std::string LargeHexText(std::size_t size) {
  // Uppercase digits, indexed by each nibble.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  auto append_record = [&](unsigned address, unsigned type, const std::vector<unsigned>& data) {
    // The checksum sums the count, both address bytes, the type and the data. The end record at
    // the bottom sums to 1, giving checksum 0xFF and the text ":00000001FF".
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::vector<unsigned> bytes = {static_cast<unsigned>(data.size()), address >> 8, address & 0xFF,
                                   type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    for (unsigned b : data) sum += b;
    bytes.push_back((0x100 - (sum & 0xFF)) & 0xFF);
    text.push_back(':');
    for (unsigned b : bytes) {
      text.push_back(kDigits[(b >> 4) & 0xF]);
      text.push_back(kDigits[b & 0xF]);
    }
    text += "\r\n";
  };
  unsigned address = 0;
  // 13 is the length of the end record. The loop adds 45-character records while more than 13
  // characters remain, so the text may end past `size`.
  while (text.size() + 13 < size) {
    // Type 4 record: at address 0x20000 its data is {0x00, 0x02}.
    if (address % 0x10000 == 0) append_record(0, 4, {0, address >> 16});
    std::vector<unsigned> data(16);
    // A deterministic pattern taken from the address, so every build gives the same text.
    for (unsigned i = 0; i < 16; ++i) data[i] = (address + i * 37) & 0xFF;
    append_record(address & 0xFFFF, 0, data);
    address += 16;
  }
  append_record(0, 1, {});
  return text;
}

const FirmwareCatalogueRow& LargestRow() {
  // Requires a non-empty catalogue. The strict comparison keeps the earliest row among equal
  // sizes.
  const FirmwareCatalogueRow* largest = &FirmwareCatalogue().front();
  for (const FirmwareCatalogueRow& row : FirmwareCatalogue()) {
    if (row.resource_size > largest->resource_size) largest = &row;
  }
  return *largest;
}

const ResourceTable& LargestImage() {
  static const ResourceTable table = [] {
    const FirmwareCatalogueRow& row = LargestRow();
    // Subtracting the payload offset makes the packed container about the row's own size.
    const std::string text = LargeHexText(row.resource_size - kContainerPayloadOffset);
    std::vector<std::uint8_t> container;
    PackImageContainer(std::vector<std::uint8_t>(text.begin(), text.end()), BuildImageKey(),
                       {1, 2, 3, 4}, {}, container);
    ResourceTable resources;
    // Registered under the row's id, which every benchmark here passes to UnpackFirmwareImage.
    resources.Add(std::string(kFirmwareResourceType), row.id, std::move(container));
    return resources;
  }();
  return table;
}

void BM_IdentityLookupOfLargestImage(benchmark::State& state) {
  const ResourceTable& resources = LargestImage();
  const int id = LargestRow().id;
  std::int32_t vid = 0;
  std::int32_t pid = 0;
  std::int32_t version = 0;
  for (auto _ : state) {
    const UpgradeStatus status =
        UnpackFirmwareImage(resources, id, nullptr, nullptr, &vid, &pid, &version);
    if (status != UPG_OK) state.SkipWithError("identity lookup failed");
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_IdentityLookupOfLargestImage)->Unit(benchmark::kMillisecond);

void BM_FullUnpackOfLargestImage(benchmark::State& state) {
  const ResourceTable& resources = LargestImage();
  const int id = LargestRow().id;
  auto buffer = FirmwareFileBuffer::Create();
  for (auto _ : state) {
    // Capacity goes in by pointer, so it is reset to the full buffer size before each call. Any
    // value a call leaves there does not reach the next iteration.
    std::int32_t capacity = kFirmwareFileBufferSize;
    const UpgradeStatus status = UnpackFirmwareImage(resources, id, buffer->bytes.data(), &capacity,
                                                     nullptr, nullptr, nullptr);
    if (status != UPG_OK) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(buffer->bytes.data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(LargestRow().resource_size));
}
BENCHMARK(BM_FullUnpackOfLargestImage)->Unit(benchmark::kMillisecond);

// A lookup of an image other than the last one removes its outer layer: two images taken in turn
// show that cost, beside the lookup above that finds the last image's layer kept.
void BM_IdentityLookupOfAnotherImage(benchmark::State& state) {
  // Same text size, key and id as the largest image, but with {5, 6, 7, 8} in place of {1, 2, 3,
  // 4}.
  static const ResourceTable other = [] {
    std::vector<std::uint8_t> container;
    const std::string text = LargeHexText(LargestRow().resource_size - kContainerPayloadOffset);
    PackImageContainer(std::vector<std::uint8_t>(text.begin(), text.end()), BuildImageKey(),
                       {5, 6, 7, 8}, {}, container);
    ResourceTable resources;
    resources.Add(std::string(kFirmwareResourceType), LargestRow().id, std::move(container));
    return resources;
  }();
  const int id = LargestRow().id;
  std::int32_t version = 0;
  bool flip = false;
  for (auto _ : state) {
    // Alternates tables, starting with `other`, so no two calls in a row get the same table.
    flip = !flip;
    const UpgradeStatus status = UnpackFirmwareImage(flip ? other : LargestImage(), id, nullptr,
                                                     nullptr, nullptr, nullptr, &version);
    if (status != UPG_OK) state.SkipWithError("identity lookup failed");
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_IdentityLookupOfAnotherImage)->Unit(benchmark::kMillisecond);

// The inner layer of the largest image, one block at a time and several blocks at once.
void BM_XteaDecipherLargestPayload(benchmark::State& state) {
  // Two 32-bit words per 8-byte block; any remainder under 8 bytes is dropped.
  const std::size_t blocks = (LargestRow().resource_size - kContainerPayloadOffset) / 8;
  // Deciphered in place, so each iteration starts from the previous iteration's output.
  std::vector<std::uint32_t> words(2 * blocks, 0x5A5A5A5A);
  const TeaKey key{1, 2, 3, 4};
  for (auto _ : state) {
    // Argument 0 copies each block out, deciphers it and writes it back. Argument 1 hands the
    // whole buffer to one call.
    if (state.range(0) == 0) {
      for (std::size_t b = 0; b < blocks; ++b) {
        TeaBlock block{words[2 * b], words[2 * b + 1]};
        // The same block is passed as both input and output.
        XteaDecipherBlock(block, block, key);
        words[2 * b] = block[0];
        words[2 * b + 1] = block[1];
      }
    } else {
      XteaDecipherBlocks(words.data(), blocks, key);
    }
    benchmark::DoNotOptimize(words.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blocks * 8));
}
BENCHMARK(BM_XteaDecipherLargestPayload)
    ->ArgName("blocks_at_once")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvorn
