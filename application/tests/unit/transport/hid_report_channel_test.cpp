/*
 * Tests the legacy DFU path over HID at three levels. The codec functions build headers, packets,
 * escaped frames and 32-byte channel reports, and their tests pin the exact bytes. Deliver feeds a
 * hand-built transfer to the simulated core target, so each of its refusals can be checked case by
 * case. CHidReportChannel opens a two-image device by identity, loads hex text and drives start,
 * init, data and stop packets through the simulated bus. Most channel tests run on the fixture's
 * virtual clock and one runs on the steady clock. The last test writes every report of a real
 * transfer to a file and runs an external Python checker over it.
 */
#include "transport/hid_report_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "firmware/hex_readers.h"
#include "platform/sim/sim_two_image.h"
#include "support/atmel_test_image.h"
#include "support/run_command.h"
#include "support/sim_fixture.h"
#include "transport/legacy_dfu_codec.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using State = sim::LegacyDfuCoreTarget::State;

// Builds a test image whose byte i is (i * 13 + seed) cut to eight bits, e.g. i = 20 with seed 1
// gives 261, stored as 5. Because the bytes keep changing, a dropped, repeated or misplaced byte
// changes what the device ends up holding.
Bytes CoreImage(std::size_t size, std::uint8_t seed = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return bytes;
}

// Turns the image into the hex text that LoadImage reads; the channel tests expect LoadImage to
// give back exactly these bytes.
Bytes CoreHex(const Bytes& image) {
  return test::TextBytes(test::IntelHexText(image, 0x1000));
}

// ---------------------------------------------------------------------------------------------
// Codec

TEST(LegacyDfuCodec, CrcIsCcittFalse) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16CcittFalse(HexText(check)), 0x29B1);
  // Empty input must leave the CRC at its initial value.
  EXPECT_EQ(Crc16CcittFalse({}), 0xFFFF);
}

TEST(LegacyDfuCodec, HeaderForSequenceOneToEightWrapsAfterSeven) {
  // A 20-byte payload (start or init packet); byte 3 makes the four bytes sum to 0.
  const std::vector<LegacyHeader> expected = {
      {0xD1, 0x4E, 0x01, 0xE0}, {0xDA, 0x4E, 0x01, 0xD7}, {0xE3, 0x4E, 0x01, 0xCE},
      {0xEC, 0x4E, 0x01, 0xC5}, {0xF5, 0x4E, 0x01, 0xBC}, {0xFE, 0x4E, 0x01, 0xB3},
      {0xC7, 0x4E, 0x01, 0xEA}, {0xC8, 0x4E, 0x01, 0xE9},
  };
  // Each sequence from 1 to 8 is checked against its own row, so the eighth row exercises the wrap
  // the test name describes.
  for (std::uint8_t sequence = 1; sequence <= 8; ++sequence)
    EXPECT_EQ(EncodeLegacyHeader(sequence, 20), expected[sequence - 1]) << int{sequence};
}

TEST(LegacyDfuCodec, HeaderLengthNibbles) {
  // The three lengths put different values into the length nibbles, and the expected bytes are
  // exact, so any nibble in the wrong place shows.
  EXPECT_THAT(EncodeLegacyHeader(1, 256), ElementsAre(0xD1, 0x0E, 0x10, 0x11));  // full data packet
  EXPECT_THAT(EncodeLegacyHeader(1, 4), ElementsAre(0xD1, 0x4E, 0x00, 0xE1));    // stop packet
  EXPECT_THAT(EncodeLegacyHeader(2, 0xFFF), ElementsAre(0xDA, 0xFE, 0xFF, 0x29));
}

TEST(LegacyDfuCodec, PacketPayloads) {
  // The start payload is the packet type in its first four bytes and the image size little-endian
  // in bytes 16 to 19, so 0x012345 appears as 45 23 01 00.
  EXPECT_THAT(EncodeLegacyStart(0x012345),
              ElementsAre(3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x45, 0x23, 0x01, 0));
  const Bytes image = {1, 2, 3};
  // The init block stores the image CRC low byte first at offsets 12 and 13, which is why the
  // expected list splits crc into crc & 0xFF and crc >> 8.
  const LegacyInitBlock init = BuildLegacyInitBlock(image);
  const std::uint16_t crc = Crc16CcittFalse(image);
  EXPECT_THAT(init, ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0xFE, 0xFF,
                                crc & 0xFF, crc >> 8, 0, 0));
  const LegacyPacket init_packet = EncodeLegacyInit(init);
  // 20 bytes: four bytes of packet type followed by the 16-byte init block.
  ASSERT_EQ(init_packet.size(), 20u);
  EXPECT_THAT(Bytes(init_packet.begin(), init_packet.begin() + 4), ElementsAre(1, 0, 0, 0));
  EXPECT_THAT(EncodeLegacyData(image), ElementsAre(4, 0, 0, 0, 1, 2, 3));
  EXPECT_THAT(EncodeLegacyStop(), ElementsAre(5, 0, 0, 0));
}

TEST(LegacyDfuCodec, FrameEscapesPayload) {
  // The payload holds both bytes that need escaping, so the expected frame shows 0xC0 sent as DB
  // DC and 0xDB sent as DB DD.
  const Bytes payload = {0xC0, 0xDB, 0x01};
  const Bytes frame = BuildLegacyFrame(1, payload);
  Bytes packet = {0xD1, 0x3E, 0x00, 0xF1, 0xC0, 0xDB, 0x01};
  // The CRC is taken over the header and payload before escaping. The asserts below make sure its
  // own bytes need no escaping, so the expected frame can be written out in full.
  const std::uint16_t crc = Crc16CcittFalse(packet);
  ASSERT_NE(crc & 0xFF, 0xC0);
  ASSERT_NE(crc & 0xFF, 0xDB);
  EXPECT_THAT(frame, ElementsAre(0xC0, 0xD1, 0x3E, 0x00, 0xF1, 0xDB, 0xDC, 0xDB, 0xDD, 0x01,
                                 crc & 0xFF, crc >> 8, 0xC0));
}

TEST(LegacyDfuCodec, FrameEscapesHeaderAndCrc) {
  // Length 0xC00 puts END into header byte 2.
  const Bytes big(0xC00, 0x11);
  // This payload is only used for its header: the expected prefix shows the END in header byte 2
  // replaced by DB DC inside the frame.
  const Bytes frame = BuildLegacyFrame(1, big);
  EXPECT_THAT(Bytes(frame.begin(), frame.begin() + 5), ElementsAre(0xC0, 0xD1, 0x0E, 0xDB, 0xDC));

  // Header checksums of 0xDB (length 0x64) and 0xC0 (length 0x16).
  EXPECT_THAT(EncodeLegacyHeader(1, 0x64), ElementsAre(0xD1, 0x4E, 0x06, 0xDB));
  const Bytes esc = BuildLegacyFrame(1, Bytes(0x64, 0x00));
  // In each frame the escaped checksum byte takes two bytes right after the first three header
  // bytes.
  EXPECT_THAT(Bytes(esc.begin(), esc.begin() + 6), ElementsAre(0xC0, 0xD1, 0x4E, 0x06, 0xDB, 0xDD));
  EXPECT_THAT(EncodeLegacyHeader(1, 0x16), ElementsAre(0xD1, 0x6E, 0x01, 0xC0));
  const Bytes end = BuildLegacyFrame(1, Bytes(0x16, 0x00));
  EXPECT_THAT(Bytes(end.begin(), end.begin() + 6), ElementsAre(0xC0, 0xD1, 0x6E, 0x01, 0xDB, 0xDC));

  // Two-byte payloads whose CRC has END as its low byte, or ESC as its high byte: both escaped.
  bool low_end = false;
  bool high_esc = false;
  // Searches the two-byte payloads until it has seen one CRC with END as its low byte and one with
  // ESC as its high byte. Payloads that hold either special byte are skipped, so only the CRC can
  // add escapes to the tail of the frame.
  for (unsigned v = 0; v < 0x10000 && !(low_end && high_esc); ++v) {
    const Bytes payload = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    if (payload[0] == 0xC0 || payload[0] == 0xDB || payload[1] == 0xC0 || payload[1] == 0xDB)
      continue;
    const LegacyHeader h = EncodeLegacyHeader(1, 2);
    const std::uint16_t crc =
        Crc16CcittFalse(Bytes{h[0], h[1], h[2], h[3], payload[0], payload[1]});
    const auto lo = static_cast<std::uint8_t>(crc), hi = static_cast<std::uint8_t>(crc >> 8);
    const Bytes f = BuildLegacyFrame(1, payload);
    // The other CRC byte must be plain here, so the last four frame bytes are exactly the escaped
    // pair, the plain byte and the closing END.
    if (!low_end && lo == 0xC0 && hi != 0xC0 && hi != 0xDB) {
      EXPECT_THAT(Bytes(f.end() - 4, f.end()), ElementsAre(0xDB, 0xDC, hi, 0xC0));
      low_end = true;
    }
    if (!high_esc && hi == 0xDB && lo != 0xC0 && lo != 0xDB) {
      EXPECT_THAT(Bytes(f.end() - 4, f.end()), ElementsAre(lo, 0xDB, 0xDD, 0xC0));
      high_esc = true;
    }
  }
  // Both must be found; otherwise the search never hit a CRC that needed escaping, and the checks
  // above never ran.
  EXPECT_TRUE(low_end);
  EXPECT_TRUE(high_esc);
}

TEST(LegacyDfuCodec, FrameOfAFullDataPacketFitsItsWorstCase) {
  // A full data payload of all 0xC0 doubles every payload byte. The capacity of 526 for a 256-byte
  // packet is 2 x (4 header + 256 + 2 CRC) + 2 frame ends, so it holds even when every byte is
  // escaped.
  const Bytes all_end(kLegacyDataPerPacket, 0xC0);
  const Bytes frame = BuildLegacyFrame(1, EncodeLegacyData(all_end));
  EXPECT_LE(frame.size(), LegacyFrameCapacity(256));
  EXPECT_EQ(LegacyFrameCapacity(256), 526u);
  // A payload one byte over the maximum gives an empty frame, not a truncated one.
  EXPECT_TRUE(BuildLegacyFrame(1, Bytes(kLegacyMaxPayload + 1)).empty());
}

TEST(LegacyDfuCodec, ReportsCarryAtMostThirtyFrameBytes) {
  const Bytes thirty(30, 0x55);
  // Each report is 0x0E, a count of frame bytes, then up to 30 of them. Thirty bytes fit in one
  // report; 31 need two, and the second carries one byte followed by zero padding.
  const auto one = SplitIntoChannelReports(thirty);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0][0], 0x0E);
  EXPECT_EQ(one[0][1], 30);

  Bytes thirty_one(31, 0x55);
  thirty_one.back() = 0x66;
  const auto two = SplitIntoChannelReports(thirty_one);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0][1], 30);
  ChannelReport last{};
  last[0] = 0x0E;
  last[1] = 1;
  last[2] = 0x66;
  EXPECT_EQ(two[1], last);  // padded with zeros
  // No frame bytes give no reports at all.
  EXPECT_TRUE(SplitIntoChannelReports({}).empty());
  EXPECT_THAT(EncodeControlFeature(1), ElementsAre(0x0D, 0x01, 0x00, 0x00));
}

// ---------------------------------------------------------------------------------------------
// The simulated core part takes only what a real target takes

struct CoreTransfer {
  // The defaults describe a well-formed transfer of a 300-byte image, and each refusal case
  // changes one field.
  Bytes image = CoreImage(300);
  std::size_t data_piece = kLegacyDataPerPacket;
  std::function<void(LegacyInitBlock&)> init_change = [](LegacyInitBlock&) {};
  bool announced = true;
  bool idle_before_stop = false;
  bool leading_end = true;
};

// Feeds one transfer to a fresh core target report by report and returns its final state and fault
// text. The sequence is incremented before each frame and masked with 7, so the first packet uses
// 1 and the value after 7 is 0. Every report must be taken; refusals show only in the state after
// the stop.
std::pair<State, std::string> Deliver(const CoreTransfer& t) {
  sim::LegacyDfuCoreTarget target;
  if (t.announced) target.SetMode(1);
  std::uint8_t sequence = 0;
  const auto send = [&](std::span<const std::uint8_t> payload, bool leading_end = true) {
    sequence = static_cast<std::uint8_t>((sequence + 1) & 7);
    Bytes frame = BuildLegacyFrame(sequence, payload);
    // Erasing the first byte removes the frame's leading END; the refusal case expects the core to
    // report this as outside a transfer.
    if (!leading_end) frame.erase(frame.begin());
    for (const ChannelReport& report : SplitIntoChannelReports(frame))
      EXPECT_TRUE(target.TakeReport(report));
  };
  send(EncodeLegacyStart(static_cast<std::uint32_t>(t.image.size())), t.leading_end);
  LegacyInitBlock init = BuildLegacyInitBlock(t.image);
  t.init_change(init);
  send(EncodeLegacyInit(init));
  // The last data packet carries whatever remains: 300 bytes at the default 252 per packet are
  // sent as 252, then 48.
  for (std::size_t at = 0; at < t.image.size(); at += t.data_piece)
    send(EncodeLegacyData(
        std::span(t.image).subspan(at, std::min(t.data_piece, t.image.size() - at))));
  // Mode 1 announces the transfer. Ending it before the stop is one of the refused cases; the
  // normal path ends it only after the stop.
  if (t.idle_before_stop) target.SetMode(0);
  send(EncodeLegacyStop());
  target.SetMode(0);
  return {target.state(), target.fault()};
}

TEST(SimLegacyDfuCore, RefusesWhatARealTargetRefuses) {
  struct Case {
    const char* what;
    std::function<void(CoreTransfer&)> change;
    const char* fault;  // empty: the transfer is taken
  };
  const std::vector<Case> cases = {
      {"well formed", [](CoreTransfer&) {}, ""},
      {"not announced", [](CoreTransfer& t) { t.announced = false; }, "announced"},
      {"announcement ended before the stop", [](CoreTransfer& t) { t.idle_before_stop = true; },
       "before its stop"},
      {"init block with two radio stacks",
       [](CoreTransfer& t) { t.init_change = [](LegacyInitBlock& b) { b[8] = 2; }; },
       "init block fields"},
      {"init block with a revision",
       [](CoreTransfer& t) { t.init_change = [](LegacyInitBlock& b) { b[2] = 0x01; }; },
       "init block fields"},
      {"init block padding set",
       [](CoreTransfer& t) { t.init_change = [](LegacyInitBlock& b) { b[15] = 0x01; }; },
       "init block fields"},
      {"data packet of 253 bytes", [](CoreTransfer& t) { t.data_piece = 253; }, "data packet"},
      {"stream without its leading END", [](CoreTransfer& t) { t.leading_end = false; },
       "outside a transfer"},
  };
  for (const Case& c : cases) {
    CoreTransfer transfer;
    c.change(transfer);
    const auto [state, fault] = Deliver(transfer);
    if (*c.fault == '\0') {
      EXPECT_EQ(state, State::kValid) << c.what << ": " << fault;
    } else {
      EXPECT_EQ(state, State::kInvalid) << c.what;
      // HasSubstr lets each case name only a distinctive part of the fault text.
      EXPECT_THAT(fault, ::testing::HasSubstr(c.fault)) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Channel over the simulated device

// Hands the reader one input report and returns once it has taken it: from then on the reader is
// in its polling loop.
void WaitForTheReader(sim::SimDevice& device) {
  // Queues thirteen bytes of input at index 0, then waits up to about ten seconds of real time for
  // the reader thread to take them; the assertion fails if it never does.
  device.QueueInputReport(0, Bytes(13, 0x01));
  for (int i = 0; i < 10000 && device.QueuedInputReports(0) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(device.QueuedInputReports(0), 0u);
}

struct ChannelFixture : test::SimFixture {
  std::shared_ptr<sim::SimTwoImageProduct> device;
  // Starts at 3, the low end that every progress check in these tests uses.
  std::atomic<std::int32_t> percent{3};

  explicit ChannelFixture(std::uint16_t version = 0x0121, std::uint16_t pid = 0xE088) {
    device = sim::MakeTwoImageProduct(pid, version);
    bus.Attach(device);
  }
  // Collection 1 is the motion collection, 2 the vendor one.
  std::string Path(std::size_t collection = 1) const {
    // Collections are numbered from 1 here, while PathsOf indexes from 0.
    return bus.PathsOf(*device)[collection - 1];
  }
  CHidReportChannel Channel(std::uint16_t version = 0x0121, std::uint16_t pid = 0xE088) {
    return CHidReportChannel(bus, 0x7A5E, pid, version);
  }
  // Packet types the device took, read back from what it holds.
  State core_state() {
    // Reads of the device's recorded state are made under its lock, as elsewhere in these tests.
    auto lock = device->LockState();
    return device->core().state();
  }
};

TEST(HidReportChannel, OpensOnlyTheExpectedIdentityFromVersion0x11) {
  {
    // Version 0x0010 is below the first version the channel opens, so Open fails whatever path it
    // gets.
    ChannelFixture f(0x0010);
    CHidReportChannel channel(f.bus, 0x7A5E, 0xE088, 0x0010);
    EXPECT_FALSE(channel.Open(f.Path()));  // whatever the path
    EXPECT_FALSE(channel.IsOpen());
  }
  ChannelFixture f(0x0011);
  {
    CHidReportChannel channel(f.bus, 0x7A5E, 0xE088, 0x0011);
    ASSERT_TRUE(channel.Open(f.Path()));
    EXPECT_TRUE(channel.ReaderRunning());
    EXPECT_FALSE(channel.Open(f.Path()));  // already open
    channel.Close();
    EXPECT_FALSE(channel.ReaderRunning());
    EXPECT_FALSE(channel.IsOpen());
    // A second Close on an already closed channel is allowed and changes nothing.
    channel.Close();
  }
  struct Mismatch {
    std::uint16_t vendor, product, version;
  };
  // Each row differs from the device in exactly one of vendor, product and version.
  for (const Mismatch m : {Mismatch{0x5E3B, 0xE088, 0x11}, Mismatch{0x7A5E, 0xE08B, 0x11},
                           Mismatch{0x7A5E, 0xE088, 0x12}}) {
    CHidReportChannel channel(f.bus, m.vendor, m.product, m.version);
    EXPECT_FALSE(channel.Open(f.Path()));
    EXPECT_FALSE(channel.ReaderRunning());
    // The handle went with the refusal: the interface can be had exclusively.
    EXPECT_TRUE(f.bus.OpenHid(f.Path(), HidShare::kExclusive).IsOpen());
  }
  // A path that no device answers to is refused too.
  EXPECT_FALSE(f.Channel().Open("\\\\?\\HID#VID_7A5E&PID_E088#nothing"));
}

TEST(HidReportChannel, WritesTheImageThroughEitherCollection) {
  // Both collection paths must carry the same transfer to the same end state.
  for (std::size_t collection : {1u, 2u}) {
    ChannelFixture f;
    CHidReportChannel channel = f.Channel();
    const Bytes image = CoreImage(1000);
    ASSERT_TRUE(channel.Open(f.Path(collection)));
    ASSERT_TRUE(channel.LoadImage(CoreHex(image)));
    EXPECT_EQ(channel.image(), image);
    EXPECT_TRUE(channel.WriteImage(f.percent, 72));
    EXPECT_EQ(f.percent, 72);
    channel.Close();
    auto lock = f.device->LockState();
    EXPECT_EQ(f.device->core().state(), State::kValid) << f.device->core().fault();
    EXPECT_EQ(f.device->core().memory(), image);
    // 01 before the transfer, 00 after it; every report 32 bytes starting 0x0E, the last empty.
    EXPECT_THAT(f.device->control_features(),
                ElementsAre(ElementsAre(0x0D, 1, 0, 0), ElementsAre(0x0D, 0, 0, 0)));
    for (const auto& report : f.device->output_reports()) {
      EXPECT_EQ(report.size(), 32u);
      EXPECT_EQ(report[0], 0x0E);
    }
    EXPECT_EQ(f.device->output_reports().back()[1], 0);
  }
}

TEST(HidReportChannel, DataPacketsOf252Bytes) {
  // 252 bytes: start, init, one data packet, stop. 253: a second data packet with one byte. The
  // device checks sequence numbers across the wrap (ten packets) and the image CRC at stop.
  struct Case {
    std::size_t size;
    std::size_t packets;
  };
  // 252 x 7 + 1 = 1765 bytes need eight data packets. With start, init and stop that makes eleven
  // packets, enough to carry the sequence past its wrap.
  for (const Case c : {Case{252, 4}, Case{253, 5}, Case{252 * 7 + 1, 11}}) {
    ChannelFixture f;
    CHidReportChannel channel = f.Channel();
    ASSERT_TRUE(channel.Open(f.Path()));
    ASSERT_TRUE(channel.LoadImage(CoreHex(CoreImage(c.size))));
    // The core refuses a transfer that was not announced, so the mode feature is set by hand
    // before calling SendImage directly.
    ASSERT_TRUE(channel.SetControlFeature(kControlModeTransfer));
    EXPECT_TRUE(channel.SendImage(f.percent, 72));
    channel.Close();
    auto lock = f.device->LockState();
    EXPECT_EQ(f.device->core().packets(), c.packets) << c.size;
    EXPECT_EQ(f.device->core().state(), State::kValid) << f.device->core().fault();
    EXPECT_EQ(f.device->core().memory().size(), c.size);
  }
}

TEST(HidReportChannel, ProgressStepsOfSendImage) {
  // 600 bytes: step = (72 - 3) / (600 / 256 + 3) = 12.91 in single precision; the percent is
  // truncated after start, init and each of the three data packets, then set to the end.
  ChannelFixture f;
  CHidReportChannel channel = f.Channel();
  std::vector<std::int32_t> seen;
  // Records each new percent value as a report leaves, so the list shows the value at every step.
  f.device->on_output_report = [&](std::span<const std::uint8_t>) {
    if (seen.empty() || seen.back() != f.percent) seen.push_back(f.percent);
  };
  ASSERT_TRUE(channel.Open(f.Path()));
  ASSERT_TRUE(channel.LoadImage(CoreHex(CoreImage(600))));
  EXPECT_TRUE(channel.SendImage(f.percent, 72));
  // Trace: 3 while the start packet goes out, then 3 + 12.91 = 15.91 gives 15, 28.82 gives 28,
  // 41.74 gives 41, 54.65 gives 54 and 67.56 gives 67. The final set to 72 comes after the last
  // report, so it is not in the list.
  EXPECT_THAT(seen, ElementsAre(3, 15, 28, 41, 54, 67));
  EXPECT_EQ(f.percent, 72);
}

TEST(HidReportChannel, PacingOfAWholeTransfer) {
  // Only the transfer moves the clock, whether or not the reader drains input reports meanwhile:
  // 1000 after feature 01, 2000 after start, 2 x 1000 after init, 100 per data packet, 10 per
  // report (the closing empty one included), 1000 before feature 00.
  for (const bool with_input : {true, false}) {
    test::SimFixture f;
    const sim::SimProduct* product = sim::FindSimProduct(0xE088);
    sim::SimHidIdentity identity = sim::ProductIdentity(*product, 0x0121);
    // With no input length the reader has nothing to drain, which gives the second case of the
    // comparison.
    if (!with_input) identity.collections[0].input_length = 0;
    auto device = std::make_shared<sim::SimTwoImageProduct>(identity);
    f.bus.Attach(device);
    CHidReportChannel channel(f.bus, 0x7A5E, 0xE088, 0x0121);
    // 253 bytes make two data packets, hence the 2 x 100 in the expected time.
    ASSERT_TRUE(channel.LoadImage(CoreHex(CoreImage(253))));
    // Timing starts before Open, and the formula has no term for it, so the check also shows that
    // Open adds no virtual time.
    const Millis start = f.clock.Now();
    ASSERT_TRUE(channel.Open(f.bus.PathsOf(*device)[0]));
    if (with_input) WaitForTheReader(*device);
    std::atomic<std::int32_t> percent{3};
    ASSERT_TRUE(channel.WriteImage(percent, 72));
    const Millis spent = f.clock.Now() - start;
    channel.Close();
    EXPECT_EQ(f.clock.Now() - start, spent) << with_input;  // closing takes no device time
    auto lock = device->LockState();
    // The report count is read back from the device, because escaping makes it depend on the image
    // bytes.
    const auto reports = static_cast<Millis::rep>(device->output_reports().size());
    EXPECT_EQ(spent, Millis(1000 + 2000 + 2000 + 2 * 100 + 1000 + 10 * reports)) << with_input;
  }
}

TEST(HidReportChannel, LoadImageRejectsTextWithoutData) {
  ChannelFixture f;
  CHidReportChannel channel = f.Channel();
  // An end-of-file record alone and plain text both hold no data, and the image stays empty after
  // either.
  EXPECT_FALSE(channel.LoadImage(test::TextBytes(":00000001FF\r\n")));
  EXPECT_FALSE(channel.LoadImage(test::TextBytes("not hex at all, but long enough\n")));
  EXPECT_TRUE(channel.image().empty());
  ASSERT_TRUE(channel.Open(f.Path()));
  EXPECT_FALSE(channel.WriteImage(f.percent, 72));  // nothing loaded
}

TEST(HidReportChannel, FailedReportEndsTheTransferWithoutResettingTheFeature) {
  ChannelFixture f;
  // The twelfth output report fails, partway through the transfer of a 2000-byte image.
  f.device->faults.failing_report = 12;
  CHidReportChannel channel = f.Channel();
  ASSERT_TRUE(channel.Open(f.Path()));
  ASSERT_TRUE(channel.LoadImage(CoreHex(CoreImage(2000))));
  EXPECT_FALSE(channel.WriteImage(f.percent, 72));
  // Progress moved before the failure but never reached its end value.
  EXPECT_GT(f.percent, 3);
  EXPECT_LT(f.percent, 72);
  channel.Close();
  auto lock = f.device->LockState();
  EXPECT_EQ(f.device->output_reports().size(), 12u);
  // The mode feature stays at 01 after the failure: no closing 00 is sent.
  EXPECT_THAT(f.device->control_features(), ElementsAre(ElementsAre(0x0D, 1, 0, 0)));
  EXPECT_NE(f.device->core().state(), State::kValid);
}

TEST(HidReportChannel, SilentOrDepartedDeviceFailsWithinTheBound) {
  // Report 18 is inside a data packet's frame. A silent device holds it unanswered for the whole
  // request bound; a departed one fails the next report, one report pause later.
  for (const bool leaves : {false, true}) {
    ChannelFixture f;
    if (leaves)
      f.device->faults.leave_bus_at_report = 18;
    else
      f.device->faults.silent_from_report = 18;
    Millis taken_at{-1};
    f.device->on_output_report = [&](std::span<const std::uint8_t>) {
      // The time the 18th report arrives is the reference point for how long the failure took.
      if (f.device->output_reports().size() == 18) taken_at = f.clock.Now();
    };
    CHidReportChannel channel = f.Channel();
    ASSERT_TRUE(channel.Open(f.Path()));
    // The reader is already polling before the transfer starts, so the timing holds while it runs.
    WaitForTheReader(*f.device);
    ASSERT_TRUE(channel.LoadImage(CoreHex(CoreImage(4000))));
    EXPECT_FALSE(channel.WriteImage(f.percent, 72)) << leaves;
    EXPECT_EQ(f.clock.Now() - taken_at, leaves ? kChannelReportPause : kChannelRequestTimeout)
        << leaves;
    channel.Close();
    EXPECT_FALSE(channel.ReaderRunning());
    auto lock = f.device->LockState();
    // Nothing after the report that went unanswered or found the device gone.
    EXPECT_EQ(f.device->output_reports().size(), 18u) << leaves;
    EXPECT_THAT(f.device->control_features(), ElementsAre(ElementsAre(0x0D, 1, 0, 0)));
  }
}

TEST(HidReportChannel, CloseEndsTheReaderPromptlyOnRealTime) {
  // On the steady clock the reader sits in its short reads; Close must end it and return within
  // about one of them, with input still arriving.
  SteadyClock clock;
  // The bus runs on the steady clock here, so the reader's reads take real time and Close has to
  // interrupt them.
  sim::SimBus bus(clock);
  auto device = sim::MakeTwoImageProduct(0xE088, 0x0121);
  bus.Attach(device);
  // Three rounds on the same device show that each Close leaves it ready for the next Open.
  for (int round = 0; round < 3; ++round) {
    CHidReportChannel channel(bus, 0x7A5E, 0xE088, 0x0121);
    ASSERT_TRUE(channel.Open(bus.PathsOf(*device)[0]));
    device->QueueInputReport(0, Bytes(13, 0x01));
    const auto start = std::chrono::steady_clock::now();
    channel.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << round;
    EXPECT_FALSE(channel.ReaderRunning());
    EXPECT_FALSE(channel.IsOpen());
  }
}

// ---------------------------------------------------------------------------------------------
// Independent check: every frame of one whole transfer read by a decoder written in Python, with
// the CRC of Debian's python3-crcmod.

TEST(HidReportChannel, WholeTransferPassesTheIndependentCheck) {
  ChannelFixture f;
  CHidReportChannel channel = f.Channel();
  // Bytes that need escaping, in the data and (by the CRCs of some packets) in the frames.
  Bytes image = CoreImage(5000, 7);
  // Every 97th byte alternates between 0xC0 and 0xDB, so escapes occur throughout the data
  // packets.
  for (std::size_t i = 0; i < image.size(); i += 97) image[i] = (i % 2) != 0 ? 0xC0 : 0xDB;
  ASSERT_TRUE(channel.Open(f.Path()));
  ASSERT_TRUE(channel.LoadImage(CoreHex(image)));
  ASSERT_TRUE(channel.WriteImage(f.percent, 72));
  channel.Close();

  const std::string dir = HALVORN_TEST_OUTPUT_DIR;
  const std::string reports_path = dir + "/legacy_dfu_reports.txt";
  const std::string image_path = dir + "/legacy_dfu_image.bin";
  std::vector<Bytes> reports;
  {
    auto lock = f.device->LockState();
    // The reports are copied under the lock, so the file is written from a stable list.
    reports = f.device->output_reports();
  }
  std::ofstream(image_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  // Writes one report per line as lowercase hex, then runs the checker on the report and image
  // files and returns its exit status. Standard error is folded into the output so the failure
  // message shows it.
  const auto check = [&](const std::vector<Bytes>& written, std::string& output) {
    {
      std::ofstream file(reports_path);
      for (const Bytes& report : written) {
        for (std::uint8_t b : report) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", b);
          file << hex;
        }
        file << '\n';
      }
    }
    return test::RunCommand("/usr/bin/python3 " HALVORN_CROSSCHECK_DIR
                            "/check_legacy_dfu_frames.py " +
                                reports_path + " " + image_path + " 2>&1",
                            output);
  };
  std::string output;
  EXPECT_EQ(check(reports, output), 0) << output;
  EXPECT_THAT(output, ::testing::StartsWith("OK reports="));
  // 5000 bytes at 252 per packet make 20 data packets, 19 full ones plus 212 bytes.
  EXPECT_THAT(output, ::testing::HasSubstr("data_packets=20 image=5000"));

  // The checker is not a rubber stamp: one bit flipped in the middle of a data packet fails it.
  std::vector<Bytes> damaged = reports;
  // Starting from the middle, the first report with a count of 30 is full, so offset 10 and beyond
  // hold frame bytes.
  std::size_t middle = damaged.size() / 2;
  while (damaged[middle][1] != 30) ++middle;
  Bytes& victim = damaged[middle];
  // Skips any byte that is 0xC0 or 0xDB, or would become one after the flip. The damage then
  // changes a data byte without touching the framing, and only the CRC can catch it.
  std::size_t at = 10;
  while (victim[at] == 0xC0 || victim[at] == 0xDB || (victim[at] ^ 1) == 0xC0 ||
         (victim[at] ^ 1) == 0xDB)
    ++at;
  victim[at] ^= 0x01;
  output.clear();
  // Exit status 1 and a CRC message show that the checker rejects the flipped bit.
  EXPECT_EQ(check(damaged, output), 1) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("CRC"));
}

}  // namespace
}  // namespace halvorn
