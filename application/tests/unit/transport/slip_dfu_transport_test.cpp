/*
 * Checks the SLIP DFU transport from the bottom up: SLIP encoding, byte-by-byte decoding and
 * CRC-32 chaining, then the transport against a scripted HID device, then against the simulated
 * secure DFU bootloader. The scripted device is a Chat shared by ChatPlatform and each
 * ChatConnection. The host's writes are gathered into packets at END and compared with the next
 * row, and a match queues that row's replies for ReadReport. OpenChat runs the three-packet
 * handshake first and clears the written log. BootloaderFixture attaches the simulated device to a
 * virtual-time bus and filters the requests it logged by opcode to check transfer, resume and
 * progress.
 */
#include "transport/slip_dfu_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "firmware/image_marker.h"
#include "platform/sim/sim_secure_dfu.h"
#include "support/sim_fixture.h"
#include "transport/slip_dfu_codec.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Returns deterministic pseudo-random bytes. Each step advances a 32-bit linear congruential
// state, which wraps modulo 2^32, and keeps its top byte. Equal seeds give equal prefixes, so
// Filler(12288, 6) starts with the same 10000 bytes as Filler(10000, 6).
Bytes Filler(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);  // C0 and DB come up often enough to be escaped
  }
  return bytes;
}

// An init packet the simulated bootloader accepts for `image`: it carries the image's seal.
Bytes InitFor(const Bytes& image, std::size_t size, std::uint32_t seed) {
  Bytes init = Filler(size, seed);
  SealInitPacket(init, image);
  return init;
}

// ---------------------------------------------------------------------------------------------
// Codec

TEST(SlipCodec, EncodesWithATrailingEndOnly) {
  // Each wire form ends with exactly one END and never starts with one. END in the data becomes DB
  // DC and ESC becomes DB DD, while DC and DD on their own pass unchanged. An empty input encodes
  // to the END byte alone.
  struct Case {
    Bytes input, wire;
  } const cases[] = {
      {{0x01, 0xC0, 0xDB, 0x02}, {0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}},
      {{}, {0xC0}},
      {{0xC0, 0xC0}, {0xDB, 0xDC, 0xDB, 0xDC, 0xC0}},
      {{0xDC, 0xDD}, {0xDC, 0xDD, 0xC0}},
  };
  for (const auto& c : cases) {
    // SlipEncodedCapacity sizes the buffer for the input length. count starts at 99, so a stale
    // value would show if SlipEncode did not set it.
    Bytes out(SlipEncodedCapacity(c.input.size()));
    std::size_t count = 99;
    // An empty input still gets a non-null pointer, so the empty case tests encoding and not the
    // null-argument check below.
    const std::uint8_t none = 0;
    EXPECT_EQ(
        SlipEncode(out.data(), c.input.empty() ? &none : c.input.data(), c.input.size(), &count),
        kSlipPacketComplete);
    out.resize(count);
    EXPECT_EQ(out, c.wire);
  }
  Bytes out(8);
  std::size_t count = 0;
  const std::uint8_t in = 1;
  // Each of the three pointers is checked on its own, and any null one yields
  // kSlipMissingArgument.
  EXPECT_EQ(SlipEncode(nullptr, &in, 1, &count), kSlipMissingArgument);
  EXPECT_EQ(SlipEncode(out.data(), nullptr, 1, &count), kSlipMissingArgument);
  EXPECT_EQ(SlipEncode(out.data(), &in, 1, nullptr), kSlipMissingArgument);
}

TEST(SlipCodec, DecodesByteByByteWithItsResultCodes) {
  // results holds the code SlipDecodeByte returns for each wire byte in turn. packet is what the
  // buffer holds up to decoder.count afterwards. In these cases each END that completes a packet
  // returns 0.
  struct Case {
    const char* name;
    std::uint32_t capacity;
    Bytes wire;
    std::vector<std::uint32_t> results;
    Bytes packet;
  } const cases[] = {
      {"escaped END", 8, {0xDB, 0xDC, 0xC0}, {17, 17, 0}, {0xC0}},
      {"escaped ESC", 8, {0x05, 0xDB, 0xDD, 0xC0}, {17, 17, 17, 0}, {0x05, 0xDB}},
      {"report starting with END", 8, {0xC0}, {0}, {}},
      // The spoilt packet is dropped at its END; decoding starts afresh after it.
      {"invalid escape",
       8,
       {0x01, 0xDB, 0x41, 0x02, 0xC0, 0x07, 0xC0},
       {17, 17, 11, 17, 17, 17, 0},
       {0x07}},
      // A full buffer drops every further byte, END included.
      {"buffer full", 2, {0x01, 0x02, 0x03, 0xC0}, {17, 17, 4, 4}, {0x01, 0x02}},
  };
  for (const auto& c : cases) {
    Bytes buffer(c.capacity);
    // The decoder does not own its storage: the test supplies buffer and capacity, and count shows
    // how much of the buffer the packet fills.
    CSlipDecoder decoder;
    decoder.buffer = buffer.data();
    decoder.capacity = c.capacity;
    std::vector<std::uint32_t> results;
    for (std::uint8_t b : c.wire) results.push_back(SlipDecodeByte(&decoder, b));
    EXPECT_EQ(results, c.results) << c.name;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + decoder.count), c.packet) << c.name;
  }
  EXPECT_EQ(SlipDecodeByte(nullptr, 0xC0), kSlipMissingArgument);
}

TEST(Crc32, MatchesTheStandardAndChains) {
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const auto whole = std::span(digits);
  // With no data the running value comes back unchanged: 0 by default, or 0x12345678 when that is
  // passed in.
  EXPECT_EQ(Crc32({}), 0u);
  EXPECT_EQ(Crc32({}, 0x12345678u), 0x12345678u);
  // 0xCBF43926 is the standard CRC-32 check value for the ASCII digits 1 to 9.
  EXPECT_EQ(Crc32(whole), 0xCBF43926u);
  // Passing the CRC of the first four digits as the starting value for the rest gives the CRC of
  // the whole, so a CRC can be carried across chunks.
  EXPECT_EQ(Crc32(whole.subspan(4), Crc32(whole.first(4))), 0xCBF43926u);
  EXPECT_EQ(Crc32(whole, 0u), 0xCBF43926u);  // a fresh running value is 0
  const Bytes data = Filler(3000, 7);
  // The same chaining holds for an uneven split of 3000 bytes at 1234.
  EXPECT_EQ(Crc32(std::span(data).subspan(1234), Crc32(std::span(data).first(1234))), Crc32(data));
}

// ---------------------------------------------------------------------------------------------
// Chat tables: a scripted device that compares every packet the host writes with the next row
// and answers with the row's input reports.

struct Chat {
  struct Row {
    Bytes request;               // wire form, END included
    std::vector<Bytes> replies;  // one input report each (bytes after the report ID)
  };
  std::deque<Row> rows;
  // Every packet the host wrote, END included, whether or not it matched a row.
  std::vector<Bytes> written;
  // Replies queued by matched rows; ReadReport hands them out one per call, in order.
  std::deque<Bytes> input;
  // Counts every ReadReport call, timed-out ones included. The handshake in Open takes three.
  int reads = 0;
  // Set by the connection's destructor, so it shows whether the transport has released the device.
  bool closed = false;
  bool bad_report = false;  // a report that was not 65 bytes with ID 0
  // The transport accepts this vendor and product, and 65-byte input and output reports. The
  // refusal tests change these fields.
  HidAttributes attributes{0x7A5E, 0xE09A, 0x0100};
  HidCaps caps{0xFF00, 0x01, 65, 65, 0};
};

// Holds a share of the Chat, so the test can still inspect it after the transport destroys the
// connection.
class ChatConnection final : public HidConnection {
 public:
  ChatConnection(std::shared_ptr<Chat> chat, Clock& clock)
      : chat_(std::move(chat)), clock_(clock) {}
  ~ChatConnection() override { chat_->closed = true; }
  bool GetAttributes(HidAttributes& out) override {
    out = chat_->attributes;
    return true;
  }
  bool GetCaps(HidCaps& out) override {
    out = chat_->caps;
    return true;
  }
  bool GetProductString(std::u16string&) override { return false; }
  bool GetManufacturerString(std::u16string&) override { return false; }
  IoResult SetFeature(std::span<const std::uint8_t>, Millis) override {
    return IoResult::Fail(IoError::kStall);
  }
  IoResult GetFeature(std::span<std::uint8_t>, Millis) override {
    return IoResult::Fail(IoError::kStall);
  }
  IoResult WriteReport(std::span<const std::uint8_t> report, Millis) override {
    // Each report must be kSlipReportLength bytes with report ID 0. A bad report is only flagged,
    // and its bytes are still taken.
    if (report.size() != kSlipReportLength || report[0] != 0) chat_->bad_report = true;
    // Bytes after the report ID collect in partial_ until END, so one packet may span several
    // reports. The break drops whatever follows END in the same report.
    for (std::uint8_t b : report.subspan(1)) {
      partial_.push_back(b);
      if (b != kSlipEnd) continue;
      chat_->written.push_back(partial_);
      // Only an exact match with the front row queues replies and consumes the row. After a
      // mismatch the row stays, nothing is queued and the host's next read times out.
      if (!chat_->rows.empty() && chat_->rows.front().request == partial_) {
        for (auto& reply : chat_->rows.front().replies) chat_->input.push_back(reply);
        chat_->rows.pop_front();
      }
      partial_.clear();
      break;
    }
    return IoResult::Done(report.size());
  }
  IoResult ReadReport(std::span<std::uint8_t> report, Millis timeout) override {
    ++chat_->reads;
    // With nothing queued, the read spends its whole timeout on the virtual clock before failing.
    // This is what lets tests measure kSlipIoTimeout.
    if (chat_->input.empty()) {
      clock_.Sleep(timeout);
      return IoResult::Fail(IoError::kTimeout);
    }
    const Bytes reply = chat_->input.front();
    chat_->input.pop_front();
    // The report is zeroed first, so the report ID and any padding past the reply are 0.
    std::fill(report.begin(), report.end(), std::uint8_t{0});
    std::copy(reply.begin(), reply.end(), report.begin() + 1);
    // The read delivers the report ID and the reply's bytes: an empty reply is a report holding
    // nothing but its ID, a short one a report cut after them.
    return IoResult::Done(1 + reply.size());
  }

 private:
  std::shared_ptr<Chat> chat_;
  Clock& clock_;
  // Bytes of the packet being written, kept across WriteReport calls until END.
  Bytes partial_;
};

class ChatPlatform final : public Platform {
 public:
  std::shared_ptr<Chat> chat = std::make_shared<Chat>();
  VirtualClock virtual_clock;

  std::vector<std::string> EnumerateInterfaces(InterfaceClass) override { return {}; }
  HidDevice OpenHid(const std::string& path, HidShare, IoError*) override {
    // Only the path "bootloader" opens. Any other path gives an empty HidDevice, so Open fails.
    if (path != "bootloader") return {};
    return HidDevice(std::make_unique<ChatConnection>(chat, virtual_clock));
  }
  UsbDevice OpenUsb(const std::string&, IoError*) override { return {}; }
  void WatchDeviceChanges(DeviceChangeSink) override {}
  Clock& clock() override { return virtual_clock; }
};

// Handshake rows in the order Open sends them. Each reply starts with 0x60, echoes the opcode and
// carries result 0x01. The MTU reply's 0x40, 0x00 is read as 64, and the receipts request sends 0.
const Chat::Row kPingRow{{0x09, 0x01, 0xC0}, {{0x60, 0x09, 0x01, 0x01, 0xC0}}};
const Chat::Row kMtuRow{{0x07, 0xC0}, {{0x60, 0x07, 0x01, 0x40, 0x00, 0xC0}}};
const Chat::Row kReceiptsOffRow{{0x02, 0x00, 0x00, 0xC0}, {{0x60, 0x02, 0x01, 0xC0}}};

TEST(SlipDfuOpen, ShakesHandsWithExactlyThoseBytes) {
  ChatPlatform platform;
  platform.chat->rows = {kPingRow, kMtuRow, kReceiptsOffRow};
  CSlipDfuTransport transport(platform);
  ASSERT_TRUE(transport.Open("bootloader"));
  EXPECT_THAT(platform.chat->written,
              ElementsAre(kPingRow.request, kMtuRow.request, kReceiptsOffRow.request));
  EXPECT_FALSE(platform.chat->bad_report);
  EXPECT_EQ(transport.vendor_id(), 0x7A5E);
  EXPECT_EQ(transport.product_id(), 0xE09A);
  EXPECT_EQ(transport.mtu(), 64);
  EXPECT_EQ(transport.receipt_interval(), 0);
  transport.Close();
  EXPECT_TRUE(platform.chat->closed);
  // Close also clears the identity read during Open.
  EXPECT_EQ(transport.vendor_id(), 0);
  transport.Close();  // again: harmless
}

TEST(SlipDfuOpen, RefusesWrongDevicesAndAnswers) {
  struct Case {
    const char* name;
    std::function<void(Chat&)> change;
    std::size_t packets_written;
    bool closed_at_once;  // identity and caps failures let go of the device at once
  } const cases[] = {
      {"vendor", [](Chat& c) { c.attributes.vendor_id = 0x03EB; }, 0, true},
      {"application product", [](Chat& c) { c.attributes.product_id = 0xE09F; }, 0, true},
      {"input length 64", [](Chat& c) { c.caps.input_report_length = 64; }, 0, true},
      {"output length 33", [](Chat& c) { c.caps.output_report_length = 33; }, 0, true},
      {"ping echo",
       [](Chat& c) {
         // The ping reply echoes 0x02 where the request sent 0x01.
         c.rows[0].replies = {{0x60, 0x09, 0x01, 0x02, 0xC0}};
       },
       1, false},
      {"MTU 0",
       [](Chat& c) {
         // An MTU of 0 is refused.
         c.rows[1].replies = {{0x60, 0x07, 0x01, 0x00, 0x00, 0xC0}};
       },
       2, false},
      {"receipts refused",
       [](Chat& c) {
         // Result 0x02 instead of 0x01 means the receipt setting was refused.
         c.rows[2].replies = {{0x60, 0x02, 0x02, 0xC0}};
       },
       3, false},
  };
  // Each case starts from the full handshake script and spoils one part. Identity and caps checks
  // fail before any packet is written. A bad answer stops Open at that packet, so packets_written
  // is 1, 2 or 3. For these later failures closed stays false: the failed Open has not destroyed
  // the connection.
  for (const auto& c : cases) {
    ChatPlatform platform;
    platform.chat->rows = {kPingRow, kMtuRow, kReceiptsOffRow};
    c.change(*platform.chat);
    CSlipDfuTransport transport(platform);
    EXPECT_FALSE(transport.Open("bootloader")) << c.name;
    EXPECT_EQ(platform.chat->written.size(), c.packets_written) << c.name;
    EXPECT_EQ(platform.chat->closed, c.closed_at_once) << c.name;
  }
  ChatPlatform platform;
  CSlipDfuTransport transport(platform);
  EXPECT_FALSE(transport.Open("elsewhere"));
}

// Opens over the chat, then scripts one more exchange.
struct OpenChat {
  ChatPlatform platform;
  CSlipDfuTransport transport{platform};
  // written is cleared after Open so that tests see only their own packets. reads is not cleared,
  // which is why other tests subtract three.
  OpenChat() {
    platform.chat->rows = {kPingRow, kMtuRow, kReceiptsOffRow};
    EXPECT_TRUE(transport.Open("bootloader"));
    platform.chat->written.clear();
  }
  // Rows are matched in order, so Then calls must follow the order of the transport calls.
  void Then(Bytes request, std::vector<Bytes> replies) {
    platform.chat->rows.push_back({std::move(request), std::move(replies)});
  }
};

// A select request for the data object: opcode 0x06, type 0x02.
const Bytes kSelectData = {0x06, 0x02, 0xC0};
// max size 0x1000, offset 0x123, CRC 0x11223344
const Bytes kSelectAnswer = {0x60, 0x06, 0x01, 0x00, 0x10, 0x00, 0x00, 0x23,
                             0x01, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0xC0};

// Returns a copy of wire with erase bytes removed at index at and insert placed there. With erase
// 0 it only inserts. For example, With(kSelectAnswer, 1, {0x07}, 1) swaps the echoed opcode for
// 0x07.
Bytes With(Bytes wire, std::size_t at, std::vector<std::uint8_t> insert, std::size_t erase = 0) {
  wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(at),
             wire.begin() + static_cast<std::ptrdiff_t>(at + erase));
  wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  return wire;
}

TEST(SlipDfuResponse, IsCheckedForLengthOpcodeAndResultBeforeUse) {
  // Index of the trailing END. Inserting there makes the packet one byte longer, and erasing the
  // byte before it makes it one byte shorter.
  const std::size_t end = kSelectAnswer.size() - 1;
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    bool ok;
    int reads;
  } const cases[] = {
      {"exact", {kSelectAnswer}, true, 1},
      {"one byte long", {With(kSelectAnswer, end, {0x00})}, false, 1},
      {"one byte short", {With(kSelectAnswer, end - 1, {}, 1)}, false, 1},
      {"other opcode", {With(kSelectAnswer, 1, {0x07}, 1)}, false, 1},
      {"result not 0x01", {With(kSelectAnswer, 2, {0x05}, 1)}, false, 1},
      {"no 0x60", {With(kSelectAnswer, 0, {0x61}, 1)}, false, 1},
      {"empty packet", {{0xC0}}, false, 1},
      {"header only", {{0x60, 0x06, 0x01, 0xC0}}, false, 1},
      {"only the report ID", {{}}, false, 1},
      {"split over two reports",
       {Bytes(kSelectAnswer.begin(), kSelectAnswer.begin() + 5),
        Bytes(kSelectAnswer.begin() + 5, kSelectAnswer.end())},
       true,
       2},
      // Whatever follows END in a report is dropped, even the start of another packet.
      {"bytes after END", {With(kSelectAnswer, kSelectAnswer.size(), {0x60, 0x06, 0x01})}, true, 1},
      {"no answer", {}, false, 1},
      {"never an END", std::vector<Bytes>(8, Bytes(64, 0x55)), false, kSlipMaxReportsPerPacket},
  };
  // A reply is used only when it has the exact expected length, the 0x60 lead byte, the echoed
  // opcode and result 0x01. Any other packet fails after its one read. A packet split over reports
  // costs one read per report, and a stream with no END is given up after kSlipMaxReportsPerPacket
  // reads.
  for (const auto& c : cases) {
    OpenChat f;
    f.Then(kSelectData, c.replies);
    const Millis start = f.platform.virtual_clock.Now();
    ObjectInfo info;
    EXPECT_EQ(f.transport.SelectObject(DfuObjectType::kDataObject, info), c.ok) << c.name;
    // Subtracts the three reads taken by the handshake.
    EXPECT_EQ(f.platform.chat->reads - 3, c.reads) << c.name;
    if (c.ok) {
      EXPECT_EQ(info.max_size, 0x1000u);
      EXPECT_EQ(info.offset, 0x123u);
      EXPECT_EQ(info.crc, 0x11223344u);
    }
    // With no reply the single read times out, which advances virtual time by exactly
    // kSlipIoTimeout.
    if (c.replies.empty()) {
      EXPECT_EQ(f.platform.virtual_clock.Now() - start, kSlipIoTimeout);
    }
  }
}

TEST(SlipDfuRequests, SelectCreateChecksumExecuteOnTheWire) {
  OpenChat f;
  // Select for the command object (type 0x01). The answer's little-endian max size is 0x200, and
  // its offset and CRC are 0.
  f.Then({0x06, 0x01, 0xC0}, {{0x60, 0x06, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0xC0}});
  // Creating a 136-byte command object sends type 0x01, then 0x88 0x00 0x00 0x00 as the
  // little-endian length.
  f.Then({0x01, 0x01, 0x88, 0x00, 0x00, 0x00, 0xC0}, {{0x60, 0x01, 0x01, 0xC0}});
  // 0xC0 in a field is escaped on the wire.
  f.Then({0x01, 0x02, 0xDB, 0xDC, 0x0F, 0x00, 0x00, 0xC0}, {{0x60, 0x01, 0x01, 0xC0}});
  // The checksum answer carries offset 0x10, then CRC 0x12345678 in little-endian order.
  f.Then({0x03, 0xC0}, {{0x60, 0x03, 0x01, 0x10, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0xC0}});
  f.Then({0x04, 0xC0}, {{0x60, 0x04, 0x01, 0xC0}});
  f.Then({0x04, 0xC0}, {{0x60, 0x04, 0x0A, 0xC0}});

  ObjectInfo info;
  ASSERT_TRUE(f.transport.SelectObject(DfuObjectType::kCommandObject, info));
  EXPECT_EQ(info.max_size, 0x200u);
  EXPECT_TRUE(f.transport.CreateObject(DfuObjectType::kCommandObject, 136));
  EXPECT_TRUE(f.transport.CreateObject(DfuObjectType::kDataObject, 0x0FC0));
  ObjectChecksum checksum;
  ASSERT_TRUE(f.transport.CalculateChecksum(checksum));
  EXPECT_EQ(checksum.offset, 0x10u);
  EXPECT_EQ(checksum.crc, 0x12345678u);
  EXPECT_TRUE(f.transport.ExecuteObject());
  EXPECT_FALSE(f.transport.ExecuteObject());  // result 0x0A
  // Every scripted row was consumed, so each call sent exactly the bytes expected.
  EXPECT_TRUE(f.platform.chat->rows.empty());
  EXPECT_FALSE(f.platform.chat->bad_report);
}

// ---------------------------------------------------------------------------------------------
// Against the simulated bootloader

struct BootloaderFixture : test::SimFixture {
  std::shared_ptr<sim::SimSecureDfuDevice> device;
  // Built on the fixture's bus, so the transport reaches the device the constructor attaches.
  CSlipDfuTransport transport{bus};

  explicit BootloaderFixture(sim::SecureDfuOptions options = {}) {
    device = sim::MakeSecureDfuBootloader(0xE09A, 0x0150, options);
    bus.Attach(device);
  }
  // Opens the first path the bus lists for the device.
  bool Open() { return transport.Open(bus.PathsOf(*device).at(0)); }
  sim::SecureDfuStore& store() { return device->target().store(); }
  // Requests filters the device's request log by opcode. Writes keeps the lengths of write
  // requests (opcode 0x08) for one object type: 1 for command, 2 for data.
  std::vector<sim::SecureDfuRequest> Requests(std::uint8_t opcode) const {
    std::vector<sim::SecureDfuRequest> found;
    for (const auto& r : device->target().requests())
      if (r.opcode == opcode) found.push_back(r);
    return found;
  }
  std::vector<std::uint32_t> Writes(std::uint8_t type) const {
    std::vector<std::uint32_t> lengths;
    for (const auto& r : Requests(0x08))
      if (r.type == type) lengths.push_back(r.length);
    return lengths;
  }
};

TEST(SlipDfuTransfer, ChunkSizeFollowsTheMtu) {
  struct Case {
    std::uint16_t mtu;
    bool opens, transfers;
    std::uint32_t chunk;
  } const cases[] = {
      {5, true, true, 1},    {6, true, true, 1},  {7, true, true, 2},  {64, true, true, 30},
      {131, true, true, 64}, {4, true, false, 0}, {1, true, false, 0}, {0, false, false, 0},
  };
  const Bytes image = Filler(200, 2);
  const Bytes init = InitFor(image, 7, 1);
  // The chunk column fits (mtu − 3) / 2 rounded down: 64 gives 30 and 131 gives 64. MTU 4 gives 0,
  // so nothing can be sent and Transfer fails before any write. MTU 0 is already refused by Open.
  for (const auto& c : cases) {
    BootloaderFixture f({.mtu = c.mtu});
    ASSERT_EQ(f.Open(), c.opens) << c.mtu;
    if (!c.opens) continue;
    f.transport.init_packet = init;
    f.transport.firmware = image;
    std::atomic<std::int32_t> percent{13};
    const Millis start = f.clock.Now();
    EXPECT_EQ(f.transport.Transfer(percent, 87), c.transfers) << c.mtu;
    // The device checks every write packet against the MTU it reported.
    EXPECT_EQ(f.device->target().mtu_violations(), 0) << c.mtu;
    if (!c.transfers) {
      EXPECT_TRUE(f.Requests(0x08).empty()) << c.mtu;
      continue;
    }
    const auto data = f.Writes(2);
    // The first data write is a full chunk unless the 200-byte image is smaller than that.
    EXPECT_EQ(data.front(), std::min<std::uint32_t>(c.chunk, 200)) << c.mtu;
    const std::size_t packets = f.Writes(1).size() + data.size();
    // The init packet and the image are each split into ceil(size / chunk) packets. With MTU 64
    // that is 1 + 7 for a 7-byte init packet and a 200-byte image.
    EXPECT_EQ(packets, (init.size() + c.chunk - 1) / c.chunk + (200 + c.chunk - 1) / c.chunk)
        << c.mtu;
    // Nothing but the pause after each data packet takes time.
    EXPECT_EQ(f.clock.Now() - start, kSlipDataPacketPause * static_cast<int>(packets)) << c.mtu;
    // A successful transfer leaves percent at 88.
    EXPECT_EQ(percent, 88);
  }
}

TEST(SlipDfuTransfer, ChecksEveryReceipt) {
  const Bytes image = Filler(1000, 4);
  const Bytes init = InitFor(image, 40, 3);
  for (bool damaged : {false, true}) {
    BootloaderFixture f;
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.transport.SetReceiptInterval(4));
    f.transport.init_packet = init;
    f.transport.firmware = image;
    // The third receipt (while the firmware streams) carries a damaged result.
    int receipts = 0;
    f.device->target().request_observer = [&](const sim::SecureDfuRequest& r) {
      // The fault is armed when the eighth data write arrives, partway through the firmware. A
      // damaged receipt alone must make Transfer fail.
      if (r.opcode == 0x08 && r.type == 2 && ++receipts == 8 && damaged) {
        f.device->target().faults().reply_opcode = 0x03;
        f.device->target().faults().reply_result = 0x0A;
      }
    };
    std::atomic<std::int32_t> percent{13};
    EXPECT_EQ(f.transport.Transfer(percent, 87), !damaged);
    // The last receipt setting sent is still 4, so Transfer keeps the interval set before it.
    EXPECT_EQ(f.Requests(0x02).back().value, 4u);
  }
}

TEST(SlipDfuTransfer, ResumesWhatTheDeviceKept) {
  const Bytes image = Filler(10000, 6);
  const Bytes init = InitFor(image, 136, 5);
  const Bytes longer = Filler(12288, 6);  // starts like `image`
  struct Case {
    const char* name;
    std::uint32_t executed, received, object_size;
    bool damage_crc;
    bool other_init;  // the device holds another, longer init packet
    bool ok;
    bool init_again;  // the command object is created and the init packet sent again
    std::vector<std::uint32_t> data_creates;
    std::uint32_t first_write;
    std::uint32_t data_bytes;
  } const cases[] = {
      // clang-format off
      // name                                      executed received size  damaged other  ok  again
      {"8192 matching: execute, one last object",   4096,    8192, 4096, false, false, true, false,
       {1808}, 8192, 1808},
      {"5000 damaged: back to 4096",                4096,    5000, 4096, true,  false, true, false,
       {4096, 1808}, 4096, 5904},
      {"9000 matching: the rest of the object",     8192,    9000, 1808, false, false, true, false,
       {}, 9000, 1000},
      {"offset 0 with a stale CRC",                    0,       0,    0, true,  false, true, false,
       {4096, 4096, 1808}, 0, 10000},
      // The device will take no object before the ones it executed: only a new init packet
      // clears them, and the image goes again from its start.
      {"offset beyond the image: start over",       8192,   12000, 4096, false, false, true, true,
       {4096, 4096, 1808}, 0, 10000},
      {"damaged at an executed boundary: start over", 8192,  8192, 4096, true,  false, true, true,
       {4096, 4096, 1808}, 0, 10000},
      {"command object beyond the init packet",        0,       0,    0, false, true,  true, true,
       {4096, 4096, 1808}, 0, 10000},
      // clang-format on
  };
  // The store block sets the device state under its lock before Open, as if an earlier transfer
  // had stopped. In the first case, 4096 bytes are executed and 8192 received with a matching CRC.
  // The transport executes the open object and creates a last one of 10000 − 8192 = 1808 bytes.
  // When the CRC is damaged at 5000, it goes back to 4096 and writes 5904 bytes in objects of 4096
  // and 1808.
  for (const auto& c : cases) {
    BootloaderFixture f;
    {
      auto lock = f.device->LockState();
      sim::SecureDfuStore& s = f.store();
      s.command = c.other_init ? Filler(200, 9) : init;
      s.command_size = static_cast<std::uint32_t>(s.command.size());
      s.command_executed = true;
      s.firmware.assign(longer.begin(), longer.begin() + c.received);
      // XOR with 1 spoils the stored CRC without changing the stored bytes.
      s.firmware_crc = Crc32(s.firmware) ^ (c.damage_crc ? 1u : 0u);
      s.executed = c.executed;
      s.executed_crc = Crc32(std::span(s.firmware).first(c.executed));
      s.object_start = c.executed;
      s.object_size = c.object_size;
      // An object counts as open only when bytes past the executed ones were received.
      s.object_open = c.received > c.executed;
    }
    ASSERT_TRUE(f.Open()) << c.name;
    f.transport.init_packet = init;
    f.transport.firmware = image;
    std::atomic<std::int32_t> percent{13};
    EXPECT_EQ(f.transport.Transfer(percent, 87), c.ok) << c.name;

    std::vector<std::uint32_t> creates;
    bool command_created = false;
    for (const auto& r : f.Requests(0x01)) {
      if (r.type == 2) creates.push_back(r.value);
      // Only the last command create counts, and it is true when its length equals the init
      // packet's.
      if (r.type == 1) command_created = r.value == init.size();
    }
    EXPECT_EQ(creates, c.data_creates) << c.name;
    EXPECT_EQ(command_created, c.init_again) << c.name;
    std::uint32_t data_bytes = 0;
    std::optional<std::uint32_t> first;
    for (const auto& r : f.Requests(0x08)) {
      if (r.type != 2) continue;
      // first is the offset of the first data write, which is where the resume begins.
      if (!first) first = r.offset;
      data_bytes += r.length;
    }
    EXPECT_EQ(data_bytes, c.data_bytes) << c.name;
    if (c.data_bytes != 0) {
      EXPECT_EQ(first, c.first_write) << c.name;
    }
    // The device took the image: it restarts in application mode at once.
    f.clock.Sleep(Millis(2000));
    EXPECT_EQ(f.device->mode() == sim::SimSecureDfuDevice::Mode::kApplication, c.ok) << c.name;
  }
}

TEST(SlipDfuTransfer, ProgressRunsFrom13Through15To88) {
  BootloaderFixture f;
  ASSERT_TRUE(f.Open());
  f.transport.firmware = Filler(1000, 8);
  f.transport.init_packet = InitFor(f.transport.firmware, 20, 7);
  std::atomic<std::int32_t> percent{13};
  std::vector<std::int32_t> seen;
  // The observer records percent at each device request, and only when it has changed, so values
  // set between requests go unseen.
  f.device->target().request_observer = [&](const sim::SecureDfuRequest&) {
    if (seen.empty() || seen.back() != percent) seen.push_back(percent);
  };
  ASSERT_TRUE(f.transport.Transfer(percent, 87));
  seen.push_back(percent);
  // With default options, data objects hold 4096 bytes, so the 1000-byte image needs one object:
  // 15 before the data, 88 at the end.
  EXPECT_THAT(seen, ElementsAre(13, 15, 88));
}

TEST(SlipDfuTransfer, ProgressIsWorkedOutInSinglePrecision) {
  struct Case {
    std::uint32_t object_size, image_size;
    std::vector<std::int32_t> expected;
  } const cases[] = {
      // 4096 of 10000 bytes over 73 points is 29.9, plus one half: 30 above the base of 15.
      {4096, 10000, {13, 15, 45, 75, 88}},
      // 45/146 × 73 + 0.5 is 23 exactly in real numbers but just below it in single precision:
      // a double computation would show 38 where the device's host shows 37.
      {45, 146, {13, 15, 37, 60, 83, 88}},
  };
  // Each finished object adds its share of 73 points above 15. With objects of 4096 in 10000 bytes
  // that gives 45, then 75, and the last, partial object reaches 88.
  for (const auto& c : cases) {
    sim::SecureDfuOptions options;
    options.data_max_size = c.object_size;
    BootloaderFixture f(options);
    ASSERT_TRUE(f.Open());
    f.transport.firmware = Filler(c.image_size, 8);
    f.transport.init_packet = InitFor(f.transport.firmware, 20, 7);
    std::atomic<std::int32_t> percent{13};
    std::vector<std::int32_t> seen;
    f.device->target().request_observer = [&](const sim::SecureDfuRequest&) {
      if (seen.empty() || seen.back() != percent) seen.push_back(percent);
    };
    ASSERT_TRUE(f.transport.Transfer(percent, 87));
    seen.push_back(percent);
    EXPECT_EQ(seen, c.expected) << c.image_size;
  }
}

TEST(SlipDfuTransfer, ADeviceThatTakesNoDataInAnObjectIsRefusedBeforeAnyCreate) {
  sim::SecureDfuOptions options;
  // The device reports a data object size of 0.
  options.data_max_size = 0;
  BootloaderFixture f(options);
  ASSERT_TRUE(f.Open());
  f.transport.firmware = Filler(100, 8);
  f.transport.init_packet = InitFor(f.transport.firmware, 20, 7);
  std::atomic<std::int32_t> percent{13};
  EXPECT_FALSE(f.transport.Transfer(percent, 87));
  // Transfer must stop before it creates any data object.
  for (const auto& create : f.Requests(0x01))
    EXPECT_NE(create.type, 0x02) << "a data object was created";
  EXPECT_FALSE(f.Requests(0x01).empty());  // the init packet's command object was
}

}  // namespace
}  // namespace halvorn
