/*
 * Tests the report-protocol host `CReportProtocolDevice` and its codec `report_protocol` against a
 * simulated bootloader on a simulated bus. The codec tests build and decode 65-byte reports
 * directly and check byte positions. The conversation tests use `BootloaderFixture`, which
 * attaches a `SimReportProtocolDevice` set up as variant 1 or 2. They then compare the requests
 * the device logged with the requests each host call should make. The simulator's request log,
 * flash and faults are read or changed only while `LockState` is held. Faults set before a call
 * make the device misbehave, so the host's refusals and time-outs can be checked.
 */
#include "transport/report_protocol_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "platform/sim/sim_report_protocol.h"
#include "support/region_test_image.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

namespace rp = report_protocol;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Mode = sim::SimReportProtocolDevice::Mode;

// ---------------------------------------------------------------------------------------------
// Codec

Bytes Payload(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  // Starts from an all-zero payload and sets each listed offset; a repeated offset keeps its last
  // value, so Payload({{0, 0x02}}) is 0x02 followed by zeros.
  Bytes payload(rp::kPayloadLength, 0);
  for (const auto& [at, value] : bytes) payload[at] = value;
  return payload;
}

// Requests are laid out as report ID 0, command, a little-endian 32-bit address, then a length
// byte; 0x081FFFF0 becomes F0 FF 1F 08 in bytes 2 to 5.
TEST(ReportProtocolCodec, RequestsCarryTheirFieldsAndRightAlignedData) {
  const Bytes data = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  struct Case {
    rp::Report report;
    Bytes expected;  // the first 7 bytes: ID, command, address, length
  };
  const Case cases[] = {
      {rp::CommandReport(rp::kGetInfo), {0, 0x02, 0, 0, 0, 0, 0}},
      {rp::CommandReport(rp::kComplete), {0, 0x08, 0, 0, 0, 0, 0}},
      {rp::ReadDataReport(0x081FFFF0, 58), {0, 0x07, 0xF0, 0xFF, 0x1F, 0x08, 58}},
      {rp::EndWriteReport(0x1000), {0, 0x06, 0x00, 0x10, 0, 0, 0}},
      {*rp::WriteDataReport(0x00029FF0, data), {0, 0x05, 0xF0, 0x9F, 0x02, 0x00, 6}},
  };
  for (const Case& c : cases) {
    // 65 bytes is the leading ID byte plus the 64 bytes that ReportPayload returns further down.
    EXPECT_EQ(c.report.size(), 65u);
    EXPECT_THAT(Bytes(c.report.begin(), c.report.begin() + 7), ElementsAreArray(c.expected));
  }
  // The data end at the last byte; everything between header and data is zero.
  const rp::Report write = *rp::WriteDataReport(0x10, data);
  // Six data bytes in a 65-byte report land in bytes 59 to 64, so their end lines up with the
  // report's end whatever their count.
  EXPECT_THAT(Bytes(write.end() - 6, write.end()), ElementsAreArray(data));
  EXPECT_TRUE(std::all_of(write.begin() + 7, write.end() - 6, [](auto b) { return b == 0; }));
  // Turned into EndWrite, the report keeps its address and data area.
  const rp::Report end = rp::AsEndWrite(write);
  EXPECT_EQ(end[1], rp::kEndWrite);
  EXPECT_EQ(end[6], 0);
  EXPECT_TRUE(std::equal(write.begin() + 2, write.begin() + 6, end.begin() + 2));
  EXPECT_TRUE(std::equal(write.begin() + 7, write.end(), end.begin() + 7));
  // 1 to 58 data bytes fit the field.
  EXPECT_TRUE(rp::WriteDataReport(0, Bytes(58, 1)));
  EXPECT_FALSE(rp::WriteDataReport(0, Bytes(59, 1)));
  EXPECT_FALSE(rp::WriteDataReport(0, {}));
}

// As built here, an info reply holds 0x02 at byte 0, the max payload at 1 and the variant at 2.
// Nine-byte descriptors (kind, first, size, both little-endian) follow from byte 3, and kind 0xFF
// ends the list.
TEST(ReportProtocolCodec, InfoRepliesListRegionsUpToTheEndMarker) {
  Bytes info = Payload({{0, 0x02}, {1, 58}, {2, 2}});
  const auto put = [&](std::size_t k, std::uint8_t kind, std::uint32_t first, std::uint32_t size) {
    // Descriptor k starts at 3 + 9k, so six of them fill bytes 3 to 56 and the seventh slot would
    // begin at 57.
    const std::size_t at = 3 + 9 * k;
    info[at] = kind;
    for (int i = 0; i < 4; ++i) {
      info[at + 1 + i] = static_cast<std::uint8_t>(first >> (8 * i));
      info[at + 5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
  };
  put(0, 1, 0x400, 0x29800);
  put(1, 7, 0x80000000, 0x10000000);  // taken as 0x0FFFFFFF
  put(2, 0xFF, 0x1234, 0x5678);
  put(3, 1, 0x9999, 0x10);  // after the end marker: not read
  const auto decoded = rp::DecodeInfo(info);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->max_payload, 58);
  EXPECT_EQ(decoded->variant, 2);
  EXPECT_EQ(decoded->check, 0);
  EXPECT_THAT(decoded->regions, ElementsAre(rp::RegionDescriptor{1, 0x400, 0x29800},
                                            rp::RegionDescriptor{7, 0x80000000, 0x0FFFFFFF}));
  // Six descriptors without an end marker; byte 57 follows them.
  for (std::size_t k = 0; k < 6; ++k) put(k, 1, static_cast<std::uint32_t>(k * 0x100), 0x10);
  // With all six slots used and no end marker, decoding stops after the sixth, and byte 57 is read
  // as the check field.
  info[57] = 9;
  EXPECT_EQ(rp::DecodeInfo(info)->regions.size(), 6u);
  EXPECT_EQ(rp::DecodeInfo(info)->check, 9);
  // Not an info reply: another first byte, or less than a whole payload.
  info[0] = 0x07;
  EXPECT_FALSE(rp::DecodeInfo(info));
  info[0] = 0x02;
  // One byte short of a whole payload is refused even though the first byte marks it as an info
  // reply.
  EXPECT_FALSE(rp::DecodeInfo(Bytes(info.begin(), info.end() - 1)));
}

// The count is read from byte 5, and the data are the last count bytes of the 64-byte reply. With
// count 58 they are bytes 6 to 63, so front() is 6 = 64 - 58. Count 59 would reach back into byte
// 5 itself, and 0 carries nothing, so both are refused.
TEST(ReportProtocolCodec, DataRepliesTakeTheLastBytesOfTheirCount) {
  Bytes reply(64);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
  const std::pair<std::uint8_t, bool> cases[] = {{0, false},  {1, true},   {58, true},
                                                 {59, false}, {64, false}, {255, false}};
  for (const auto& [count, valid] : cases) {
    reply[5] = count;
    const auto data = rp::DecodeData(reply);
    ASSERT_EQ(data.has_value(), valid) << int{count};
    if (valid) {
      EXPECT_EQ(data->size(), count);
      EXPECT_EQ(data->back(), 63);
      EXPECT_EQ(data->front(), 64 - count);
    }
  }
  reply[5] = 4;
  // A 63-byte reply is refused even with a count that would fit.
  EXPECT_FALSE(rp::DecodeData(Bytes(reply.begin(), reply.begin() + 63)));
  // Input reports: the ID byte 0 is dropped, a lone byte is kept, nothing gives nothing.
  Bytes report(65, 0x33);
  report[0] = 0;
  EXPECT_EQ(rp::ReportPayload(report), Bytes(64, 0x33));
  EXPECT_EQ(rp::ReportPayload(Bytes{0}), Bytes{0});
  EXPECT_TRUE(rp::ReportPayload(Bytes{}).empty());
}

// ---------------------------------------------------------------------------------------------
// Conversation with the simulated bootloaders

constexpr std::uint32_t kMark1 = 0x081FFFF0;
// The mark addresses per variant; the host learns them on Open, and EraseApplication reads and
// writes there.
constexpr std::uint32_t kMark2 = 0x00029FF0;

// Attaches one simulated bootloader to the fixture's bus, set up from the variant. Variant 2 gets
// two-byte units, kMark2 and product 0xE073; any other variant gets one-byte units, kMark1 and
// 0xE06A. The default geometry is one region of kind 1 at unit 0x1000, 0x100 units long.
struct BootloaderFixture : test::SimFixture {
  std::shared_ptr<sim::SimReportProtocolDevice> device;
  // Built on the base fixture's bus, so it sees the device the constructor attaches.
  CReportProtocolDevice host{bus};

  explicit BootloaderFixture(std::uint8_t variant = 1,
                             std::vector<sim::SimRegion> regions = {{1, 0x1000, 0x100}}) {
    sim::ReportProtocolOptions options;
    options.variant = variant;
    options.unit_size = variant == 2 ? 2 : 1;
    options.mark_unit = variant == 2 ? kMark2 : kMark1;
    options.regions = std::move(regions);
    const std::uint16_t product = variant == 2 ? 0xE073 : 0xE06A;
    device = std::make_shared<sim::SimReportProtocolDevice>(
        sim::ProductIdentity(*sim::FindSimProduct(product), 0x0100), Mode::kBootloader, options);
    bus.Attach(device);
  }
  // The first path the bus lists for the device; at(0) throws if the device exposes none.
  std::string Path() const { return bus.PathsOf(*device).at(0); }
  bool Open() { return host.Open(Path()); }

  using Summary = std::tuple<int, std::uint32_t, int>;  // command, address, length
  // Copies the request log from index `from` on while the simulator's state lock is held. Taking
  // RequestCount() before a host call and passing it here isolates the requests that call made,
  // leaving out those Open sent.
  std::vector<Summary> RequestsSince(std::size_t from) {
    auto lock = device->LockState();
    std::vector<Summary> out;
    for (std::size_t i = from; i < device->requests().size(); ++i) {
      const auto& r = device->requests()[i];
      out.emplace_back(r.command, r.address, r.length);
    }
    return out;
  }
  // Reads the log size under the same lock, for use as the `from` of a later RequestsSince.
  std::size_t RequestCount() {
    auto lock = device->LockState();
    return device->requests().size();
  }
};

TEST(ReportProtocolOpen, LearnsTheGeometryOfBothVariants) {
  {
    BootloaderFixture f(1);
    ASSERT_TRUE(f.Open());
    EXPECT_EQ(f.host.product_id(), 0xE06B);
    EXPECT_EQ(f.host.variant(), 1);
    EXPECT_EQ(f.host.unit_size(), 1);
    EXPECT_EQ(f.host.mark_address(), kMark1);
    // The mark length is counted in units: the mark is read as 2 bytes in the erase test, which is
    // 2 units of 1 byte here and 1 unit of 2 bytes in variant 2.
    EXPECT_EQ(f.host.mark_length(), 2u);
    EXPECT_EQ(f.host.max_payload(), 58);
    // Opened for this object alone.
    EXPECT_FALSE(f.bus.OpenHid(f.Path(), HidShare::kShared).IsOpen());
  }
  // Two regions of kind 1 around one of kind 4, to check that each kind is handled in order.
  BootloaderFixture f(2, {{1, 0x400, 0x10}, {4, 0x80000000, 0x10000000}, {1, 0x800, 0x8}});
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.host.product_id(), 0xE072);
  EXPECT_EQ(f.host.unit_size(), 2);
  EXPECT_EQ(f.host.mark_address(), kMark2);
  EXPECT_EQ(f.host.mark_length(), 1u);
  const auto& regions = f.host.device_regions();
  ASSERT_EQ(regions.size(), 3u);
  // 0x10 units of 2 bytes end at unit 0x410 and need a 0x20-byte buffer, which starts erased as
  // 0xFF.
  EXPECT_EQ(regions[0], (MemoryRegion{1, 0x400, 0x410, Bytes(0x20, 0xFF)}));
  // Another kind is kept without a buffer, its size capped.
  EXPECT_EQ(regions[1], (MemoryRegion{4, 0x80000000, 0x8FFFFFFF, {}}));
  EXPECT_EQ(regions[2], (MemoryRegion{1, 0x800, 0x808, Bytes(0x10, 0xFF)}));
  // Closing clears the learned identity and releases the exclusive handle, so a shared open can
  // succeed again.
  f.host.Close();
  EXPECT_EQ(f.host.product_id(), 0);
  EXPECT_TRUE(f.bus.OpenHid(f.Path(), HidShare::kShared).IsOpen());
}

// Each case breaks one thing on a fresh fixture. Open must then fail and leave the host closed,
// and it must not keep the device, which the exclusive open checks.
TEST(ReportProtocolOpen, RefusesWhatItCannotDriveAndLetsTheDeviceGo) {
  using Setup = std::function<void(sim::SimReportProtocolDevice&)>;
  // Makes a setup that replaces the descriptor bytes of the simulated info reply with `raw`.
  const auto descriptors = [](Bytes raw) {
    return [raw](sim::SimReportProtocolDevice& d) { d.faults().raw_descriptors = raw; };
  };
  const std::pair<const char*, Setup> cases[] = {
      {"byte 57 not 0", [](auto& d) { d.faults().info_check = 1; }},
      {"variant 3", [](auto& d) { d.options().variant = 3; }},
      {"variant 0", [](auto& d) { d.options().variant = 0; }},
      {"kind 2 in the fourth slot",
       descriptors({1, 0,    0x10, 0,    0, 0x10, 0,    0,    0, 1, 0,    0x20, 0,
                    0, 0x10, 0,    0,    0, 1,    0,    0x30, 0, 0, 0x10, 0,    0,
                    0, 2,    0,    0x40, 0, 0,    0x10, 0,    0, 0, 0xFF})},
      {"kind 3 first", descriptors({3, 0, 0x10, 0, 0, 0x10, 0, 0, 0, 0xFF})},
      {"region past the last unit", descriptors({4, 0, 0, 0, 0xFF, 0, 0, 0, 0x02, 0xFF})},
      {"region larger than any image", descriptors({1, 0, 0, 0, 0x01, 0, 0, 0, 0x08, 0xFF})},
      {"silent", [](auto& d) { d.faults().mute = true; }},
      // Reads of two-byte units could never take a whole reply.
      {"variant 2 with an odd max payload",
       [](auto& d) {
         d.options().variant = 2;
         d.options().max_payload = 57;
       }},
  };
  for (const auto& [name, setup] : cases) {
    BootloaderFixture f;
    setup(*f.device);
    EXPECT_FALSE(f.Open()) << name;
    EXPECT_FALSE(f.host.IsOpen()) << name;
    // An exclusive open can only succeed if the failed Open gave its handle back.
    EXPECT_TRUE(f.bus.OpenHid(f.Path(), HidShare::kExclusive).IsOpen()) << name;
  }
  // Another identity, or another input report length, is refused before any report goes out.
  test::SimFixture f;
  f.Attach("hid:7A5E:E06A:0100:usage=FF00/1");  // 13-byte input reports
  // An interface with another product id and no usage suffix, also expected to be refused by Open.
  f.Attach("hid:7A5E:E06C:0100");
  for (const auto& path : f.bus.EnumerateInterfaces(InterfaceClass::kHid)) {
    CReportProtocolDevice host(f.bus);
    EXPECT_FALSE(host.Open(path)) << path;
  }
  f.Attach("hid:7A5E:E06B:0100:usage=FF00/1");
  CReportProtocolDevice host(f.bus);
  // A product 0xE06B interface with the same usage is refused as well.
  EXPECT_FALSE(host.Open(f.bus.EnumerateInterfaces(InterfaceClass::kHid).back()));
}

// With no descriptors, Open still succeeds, but a hex image has no region to land in, so reading
// one fails.
TEST(ReportProtocolOpen, AnEmptyRegionListOpensButTakesNoImage) {
  BootloaderFixture f(1, {});
  ASSERT_TRUE(f.Open());
  EXPECT_TRUE(f.host.device_regions().empty());
  EXPECT_FALSE(f.host.ReadRegionHexImage(test::Bytes(test::RegionHexText({{0x1000, {1, 2}}}))));
}

// One WriteMemory of `data` over units 0x1000.. and the requests it makes.
struct WriteCase {
  const char* name;
  std::uint8_t variant;
  Bytes data;
  std::vector<BootloaderFixture::Summary> expected;
};

Bytes Fill(std::size_t n, std::uint8_t value) {
  return Bytes(n, value);
}
// Concatenates the parts in the order given.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Variant 1 moves 56-byte chunks: 58 rounded down to the 8-byte alignment that pads a 6-byte chunk
// to 8. For 120 bytes that gives units 0x1000, 0x1038 (+56) and 0x1070 (+112), the last chunk 8
// bytes, then EndWrite at 0. An all-0xFF chunk is not sent: an EndWrite at its address closes the
// open write instead. When the last chunk is such a chunk, no closing EndWrite 0 follows.
TEST(ReportProtocolWrite, ReportSequences) {
  constexpr int W = rp::kWriteData, E = rp::kEndWrite;
  // Variant 2: data only in the unused fourth bytes of each word.
  Bytes unused_only = Fill(56, 0xFF);
  // Zero only in every fourth byte (offsets 3, 7, ...) and 0xFF elsewhere. Variant 2 skips those
  // bytes when looking for erased chunks, so it treats this chunk as erased, while variant 1 sees
  // the zeros and writes it.
  for (std::size_t i = 3; i < unused_only.size(); i += 4) unused_only[i] = 0x00;
  const WriteCase cases[] = {
      {"56-byte chunks from a max payload of 58",
       1,
       Fill(120, 0x11),
       {{W, 0x1000, 56}, {W, 0x1038, 56}, {W, 0x1070, 8}, {E, 0, 0}}},
      {"a short last chunk is filled to the alignment",
       1,
       Fill(6, 0x22),
       {{W, 0x1000, 8}, {E, 0, 0}}},
      {"all 0xFF: one EndWrite at 0", 1, Fill(200, 0xFF), {{E, 0, 0}}},
      {"data, an erased chunk, data",
       1,
       Join({Fill(56, 1), Fill(56, 0xFF), Fill(56, 2)}),
       {{W, 0x1000, 56}, {E, 0x1038, 0}, {W, 0x1070, 56}, {E, 0, 0}}},
      {"an erased last chunk closes the write itself",
       1,
       Join({Fill(56, 1), Fill(20, 0xFF)}),
       {{W, 0x1000, 56}, {E, 0x1038, 0}}},
      {"variant 2: units advance by half the chunk",
       2,
       Fill(112, 0x33),
       {{W, 0x1000, 56}, {W, 0x101C, 56}, {E, 0, 0}}},
      {"variant 2: the fourth bytes are not looked at",
       2,
       Join({Fill(56, 1), unused_only}),
       {{W, 0x1000, 56}, {E, 0x101C, 0}}},
      {"variant 1 looks at every byte", 1, unused_only, {{W, 0x1000, 56}, {E, 0, 0}}},
  };
  for (const WriteCase& c : cases) {
    BootloaderFixture f(c.variant);
    ASSERT_TRUE(f.Open());
    const std::size_t before = f.RequestCount();
    // The unit count is bytes divided by unit size: 112 bytes are 56 units in variant 2, so its
    // second chunk starts 28 = 0x1C units on.
    const auto units = static_cast<std::uint32_t>(c.data.size() / f.host.unit_size());
    // Progress starts at 20 and must end exactly at the 49 passed as the end value.
    std::atomic<std::int32_t> percent{20};
    ASSERT_TRUE(f.host.WriteMemory(0x1000, 0x1000 + units, c.data, percent, 49)) << c.name;
    EXPECT_EQ(percent, 49);
    EXPECT_EQ(f.RequestsSince(before), c.expected) << c.name;
    auto lock = f.device->LockState();
    // The simulator counts reports it refused; a correct sequence leaves the count at zero.
    EXPECT_EQ(f.device->rejected(), 0) << c.name;
  }
}

TEST(ReportProtocolWrite, AShortChunkSendsItsDataThenTheFill) {
  BootloaderFixture f;
  ASSERT_TRUE(f.Open());
  std::atomic<std::int32_t> percent{0};
  ASSERT_TRUE(f.host.WriteMemory(0x1000, 0x1006, Bytes{1, 2, 3, 4, 5, 6}, percent, 1));
  auto lock = f.device->LockState();
  const auto& requests = f.device->requests();
  // The second to last request is the WriteData that comes before the closing EndWrite. Its 6 data
  // bytes are padded with 0xFF up to the 8-byte alignment.
  EXPECT_EQ(requests[requests.size() - 2].data, (Bytes{1, 2, 3, 4, 5, 6, 0xFF, 0xFF}));
  EXPECT_THAT(Bytes(f.device->flash(0).begin(), f.device->flash(0).begin() + 8),
              ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));  // over old firmware, not erased
}

// A WriteData alone changes no flash: GetInfo in between makes the device drop it, which counts as
// one rejection. Only the EndWrite after the second WriteData commits the data.
TEST(ReportProtocolWrite, OnlyAClosedWriteReachesTheFlash) {
  BootloaderFixture f;
  ASSERT_TRUE(f.Open());
  const rp::Report write = *rp::WriteDataReport(0x1000, Bytes{1, 2, 3, 4});
  ASSERT_TRUE(f.host.SendReport(write));
  rp::InfoReply info;
  ASSERT_TRUE(f.host.GetInfo(info));  // drops the open write
  ASSERT_TRUE(f.host.SendReport(write));
  {
    auto lock = f.device->LockState();
    EXPECT_EQ(f.device->rejected(), 1);
    EXPECT_EQ(f.device->flash(0)[0], 0x00);  // old firmware: nothing committed yet
    // Byte 0 is set erased before the commit; per the test above, writing over 0x00 would leave it
    // 0x00 and hide the change.
    f.device->flash(0)[0] = 0xFF;
  }
  ASSERT_TRUE(f.host.SendReport(rp::EndWriteReport(0)));
  auto lock = f.device->LockState();
  EXPECT_EQ(f.device->flash(0)[0], 0x01);
  EXPECT_EQ(f.device->rejected(), 1);
}

TEST(ReportProtocolWrite, RefusesWhatWouldOverrunOrLoop) {
  BootloaderFixture f;
  ASSERT_TRUE(f.Open());
  std::atomic<std::int32_t> percent{0};
  // 16 units of one byte need 16 bytes; a reversed range and empty data are refused as well.
  EXPECT_FALSE(f.host.WriteMemory(0x1000, 0x1010, Bytes(8, 1), percent, 10));  // data too short
  EXPECT_FALSE(f.host.WriteMemory(0x1010, 0x1000, Bytes(16, 1), percent, 10));
  EXPECT_FALSE(f.host.WriteMemory(0x1000, 0x1010, {}, percent, 10));
  // Max payloads with no usable chunk size, or larger than a data field of 58 bytes. The unchanged
  // request count shows refusal happens before any report is sent.
  for (int max_payload : {0, 2, 3, 59, 64}) {
    BootloaderFixture g;
    g.device->options().max_payload = static_cast<std::uint8_t>(max_payload);
    ASSERT_TRUE(g.Open());
    const std::size_t before = g.RequestCount();
    Bytes read;
    EXPECT_FALSE(g.host.WriteMemory(0x1000, 0x1010, Bytes(16, 1), percent, 10)) << max_payload;
    EXPECT_FALSE(g.host.ReadMemory(0x1000, 0x1010, read, percent, 10)) << max_payload;
    EXPECT_EQ(g.RequestCount(), before) << max_payload;
  }
}

// 0x40 two-byte units are 128 bytes. A 58-byte payload holds 29 units, so reads start at 0x1000,
// 0x101D and 0x103A. The last read is the remaining 6 units, or 12 bytes, since 58 + 58 + 12 =
// 128. Lengths in requests are bytes.
TEST(ReportProtocolRead, AsksForTheMaxPayloadAndChecksEachReply) {
  BootloaderFixture f(2);
  ASSERT_TRUE(f.Open());
  {
    auto lock = f.device->LockState();
    // 0x200 bytes is the default region's 0x100 units of two bytes, each set to its own offset.
    for (std::size_t i = 0; i < 0x200; ++i) f.device->flash(0)[i] = static_cast<std::uint8_t>(i);
  }
  const std::size_t before = f.RequestCount();
  Bytes read;
  std::atomic<std::int32_t> percent{50};
  ASSERT_TRUE(f.host.ReadMemory(0x1000, 0x1040, read, percent, 98));  // 128 bytes
  EXPECT_EQ(percent, 98);
  constexpr int R = rp::kReadData;
  EXPECT_EQ(f.RequestsSince(before), (std::vector<BootloaderFixture::Summary>{
                                         {R, 0x1000, 58}, {R, 0x101D, 58}, {R, 0x103A, 12}}));
  Bytes expected(128);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(read, expected);
  EXPECT_FALSE(f.host.ReadMemory(0x1000, 0x1040, read, percent, 98));  // nothing left to move

  // Replies that would loop, reach into the header or past what was asked.
  for (int count : {0, 59, 255, 57}) {
    BootloaderFixture g;
    ASSERT_TRUE(g.Open());
    g.device->faults().data_length = static_cast<std::uint8_t>(count);
    percent = 0;
    EXPECT_FALSE(g.host.ReadMemory(0x1000, 0x1020, read, percent, 10)) << count;
  }
}

// With every reply forced to 8 bytes, the host asks again from where the last reply ended. Each
// time the length is whatever is still owed: 32, 24, 16, then 8.
TEST(ReportProtocolRead, TakesAShortReplyAndAsksOnFromWhereItEnds) {
  BootloaderFixture f;
  ASSERT_TRUE(f.Open());
  {
    auto lock = f.device->LockState();
    for (std::size_t i = 0; i < 0x20; ++i) f.device->flash(0)[i] = static_cast<std::uint8_t>(i + 1);
    f.device->faults().data_length = 8;
  }
  const std::size_t before = f.RequestCount();
  Bytes read;
  std::atomic<std::int32_t> percent{0};
  ASSERT_TRUE(f.host.ReadMemory(0x1000, 0x1020, read, percent, 10));
  constexpr int R = rp::kReadData;
  EXPECT_EQ(f.RequestsSince(before),
            (std::vector<BootloaderFixture::Summary>{
                {R, 0x1000, 32}, {R, 0x1008, 24}, {R, 0x1010, 16}, {R, 0x1018, 8}}));
  Bytes expected(0x20);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(read, expected);
}

TEST(ReportProtocolRead, RefusesAReplyOfPartUnits) {
  // With two-byte units, an odd byte count holds part of a unit, and the reply is refused.
  for (int count : {1, 3, 57}) {
    BootloaderFixture f(2);
    ASSERT_TRUE(f.Open());
    f.device->faults().data_length = static_cast<std::uint8_t>(count);
    Bytes read;
    std::atomic<std::int32_t> percent{0};
    EXPECT_FALSE(f.host.ReadMemory(0x1000, 0x1040, read, percent, 10)) << count;
  }
}

TEST(ReportProtocolRead, ASilentDeviceFailsAtTheTimeOut) {
  BootloaderFixture f;
  ASSERT_TRUE(f.Open());
  f.device->faults().mute = true;
  const Millis start = f.clock.Now();
  Bytes read;
  std::atomic<std::int32_t> percent{0};
  EXPECT_FALSE(f.host.ReadMemory(0x1000, 0x1010, read, percent, 10));
  // On the simulated clock, exactly one request time-out passes: the host gives up after the first
  // unanswered request.
  EXPECT_EQ(f.clock.Now() - start, rp::kRequestTimeout);
}

// The mark's 2 bytes are read, overwritten with 4 zero bytes and closed with EndWrite 0, then read
// back. Only then come Erase and a GetInfo. Afterwards the whole region is 0xFF: 0x100 units times
// the unit size in bytes.
TEST(ReportProtocolErase, ClearsTheMarkThenErases) {
  constexpr int R = rp::kReadData, W = rp::kWriteData, E = rp::kEndWrite;
  for (std::uint8_t variant : {std::uint8_t{1}, std::uint8_t{2}}) {
    BootloaderFixture f(variant);
    ASSERT_TRUE(f.Open());
    const std::size_t before = f.RequestCount();
    ASSERT_TRUE(f.host.EraseApplication());
    const std::uint32_t mark = variant == 2 ? kMark2 : kMark1;
    EXPECT_EQ(f.RequestsSince(before),
              (std::vector<BootloaderFixture::Summary>{{R, mark, 2},
                                                       {W, mark, 4},
                                                       {E, 0, 0},
                                                       {R, mark, 2},
                                                       {rp::kErase, 0, 0},
                                                       {rp::kGetInfo, 0, 0}}));
    auto lock = f.device->LockState();
    // Offset 1 from `before` is the WriteData that clears the mark.
    EXPECT_EQ(f.device->requests()[before + 1].data, Bytes(4, 0));
    EXPECT_EQ(f.device->erases(), 1);
    EXPECT_EQ(f.device->flash(0), Bytes(0x100 * variant, 0xFF));
  }
}

// The device holds its reply while erasing for 3 s longer than one request time-out.
// EraseApplication must keep waiting past that time-out and still succeed with one erase.
TEST(ReportProtocolErase, WaitsForABootloaderThatHoldsReportsWhileErasing) {
  BootloaderFixture f;
  ASSERT_TRUE(f.Open());
  f.device->faults().hold_while_erasing = true;
  f.device->erase_time = rp::kRequestTimeout + Millis(3000);
  const Millis start = f.clock.Now();
  ASSERT_TRUE(f.host.EraseApplication());
  EXPECT_GE(f.clock.Now() - start, f.device->erase_time);
  auto lock = f.device->LockState();
  EXPECT_EQ(f.device->erases(), 1);
}

TEST(ReportProtocolErase, DoesNotEraseWhenTheMarkCannotBeReadBack) {
  BootloaderFixture f;
  ASSERT_TRUE(f.Open());
  // The mark write goes through; every read after it comes back empty.
  f.device->request_observer = [&](const sim::ReportProtocolRequest& r) {
    if (r.command == rp::kEndWrite) f.device->faults().data_length = 0;
  };
  EXPECT_FALSE(f.host.EraseApplication());
  auto lock = f.device->LockState();
  // The read-back is the last request; Erase is never sent.
  EXPECT_EQ(f.device->requests().back().command, rp::kReadData);
  EXPECT_EQ(f.device->erases(), 0);
}

TEST(ReportProtocolComplete, DeliveredWhenTakenOrWhenTheDeviceLeavesWithIt) {
  const std::pair<IoError, bool> cases[] = {
      {IoError::kDisconnected, true}, {IoError::kStall, false}, {IoError::kTimeout, false}};
  // The error the device returns for Complete. A disconnect counts as delivered, since the device
  // left with it; a stall or time-out does not.
  for (const auto& [error, delivered] : cases) {
    BootloaderFixture f;
    ASSERT_TRUE(f.Open());
    f.device->faults().complete_error = error;
    EXPECT_EQ(f.host.Complete(), delivered) << static_cast<int>(error);
  }
}

TEST(ReportProtocolComplete, RestartsOnlyIntoAValidImage) {
  BootloaderFixture f;
  ASSERT_TRUE(f.Open());
  // Complete succeeds, but the device stays a bootloader while flash holds no image it accepts.
  EXPECT_TRUE(f.host.Complete());  // nothing in flash carries an identity
  f.clock.Sleep(Millis(5000));
  EXPECT_EQ(f.device->mode(), Mode::kBootloader);
  EXPECT_TRUE(f.bus.IsAttached(*f.device));

  // A marker alone is not a whole image; sealed over the region's first 0x60 bytes, it is.
  Bytes image(0x60, 0x00);
  // The marker sits at offset 0x20 of the region's first 0x60 bytes. Without SealImage, the device
  // still refuses to start it.
  const ImageMarker marker = EncodeImageMarker({0x7A5E, 0xE06A, 0x0452});
  std::copy(marker.begin(), marker.end(), image.begin() + 0x20);
  {
    auto lock = f.device->LockState();
    std::copy(image.begin(), image.end(), f.device->flash(0).begin());
  }
  EXPECT_TRUE(f.host.Complete());
  f.clock.Sleep(Millis(5000));
  EXPECT_EQ(f.device->mode(), Mode::kBootloader);
  ASSERT_TRUE(SealImage(image, 0x20));
  {
    auto lock = f.device->LockState();
    std::copy(image.begin(), image.end(), f.device->flash(0).begin());
  }
  EXPECT_TRUE(f.host.Complete());
  // After Close and 5 s on the simulated clock, the device runs the sealed image. It reports the
  // marker's product id and version rather than the bootloader's.
  f.host.Close();
  f.clock.Sleep(Millis(5000));
  EXPECT_EQ(f.device->mode(), Mode::kApplication);
  EXPECT_EQ(f.device->Interfaces().front().attributes.version, 0x0452);
  EXPECT_EQ(f.device->Interfaces().front().attributes.product_id, 0xE06A);
}

// Device memory as the image wants it, then one byte changed: where the variant-2 tolerance holds.
TEST(ReportProtocolVerify, ComparesEveryByteButTheUnusedOnes) {
  // `changed` picks one byte offset to flip after the device memory is made equal to the image.
  // `verified` is the expected result of VerifyRegions.
  struct Case {
    const char* name;
    std::uint8_t variant;
    std::optional<std::size_t> changed;  // byte offset in the region
    bool verified;
  };
  const Case cases[] = {
      {"equal", 1, std::nullopt, true},
      {"variant 1, any byte", 1, 3, false},
      {"variant 2, byte 1 of an odd unit", 2, 3, true},
      {"variant 2, byte 0 of an odd unit", 2, 2, false},
      {"variant 2, byte 1 of an even unit", 2, 1, false},
  };
  for (const Case& c : cases) {
    // One region of 8 units: 8 bytes in variant 1 and 16 in variant 2. The hex address is units
    // times unit size, hence 0x1000 × variant.
    BootloaderFixture f(c.variant, {{1, 0x1000, 8}});
    ASSERT_TRUE(f.Open());
    const Bytes image = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(f.host.ReadRegionHexImage(
        test::Bytes(test::RegionHexText({{0x1000u * c.variant, image}}))));
    {
      auto lock = f.device->LockState();
      // Device memory is copied from the host's image buffer, so both start equal before the one
      // XOR 0x40 flip. Offset 3 is byte 1 of unit 1, the fourth byte of a 4-byte word, which
      // variant 2 skips, as in the write test. Offsets 2 and 1 are compared.
      f.device->flash(0) = f.host.image_regions()[0].buffer;
      if (c.changed) f.device->flash(0)[*c.changed] ^= 0x40;
    }
    std::atomic<std::int32_t> percent{50};
    EXPECT_EQ(f.host.VerifyRegions(percent, 98), c.verified) << c.name;
  }
  // Nothing compared equal: no programmable region at all.
  BootloaderFixture f(1, {{5, 0x2000, 8}});
  ASSERT_TRUE(f.Open());
  std::atomic<std::int32_t> percent{50};
  EXPECT_FALSE(f.host.VerifyRegions(percent, 98));
}

}  // namespace
}  // namespace halvorn
