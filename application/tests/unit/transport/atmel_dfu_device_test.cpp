/*
 * Tests CAtmelDfuDevice, the host side of the bootloader's DFU control requests, in two ways. Chat
 * tests attach a ChatDevice holding a script of Exchange records built by the helpers below. It
 * matches each incoming request against the next record, logs any mismatch and answers as
 * scripted, so a test pins both the exact request sequence and the host's reaction to refusals,
 * short answers and late answers. Model tests attach the simulated bootloader, run Open,
 * ReadDfuHexImage, Erase, Program, Verify and StartApplication in that order, then inspect flash,
 * counters and fault hooks. A last test replays a recorded request log directly into the target.
 */
#include "transport/atmel_dfu_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_products.h"
#include "support/atmel_test_image.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One exchange of a chat: the request the host must send (setup fields, OUT bytes) and what the
// device does with it (IN bytes, a refusal, or an answer that takes its time).
struct Exchange {
  // type, request and length are the setup fields the host must send. value and index are always
  // required to be 0.
  std::uint8_t type = 0;
  std::uint8_t request = 0;
  std::uint16_t length = 0;
  // The OUT data the host must send. It is only compared for host-to-device requests.
  Bytes out;
  // The IN bytes the device answers with. If this is shorter than the host's buffer, the answer is
  // short.
  Bytes in;
  // Any value other than kNone makes the device refuse the request with this error, after delay.
  IoError error = IoError::kNone;
  Millis delay{0};
};

// These use the USB DFU class requests: 0x21 for host-to-device and 0xA1 for device-to-host, with
// DNLOAD = 1, UPLOAD = 2, GETSTATUS = 3, CLRSTATUS = 4 and ABORT = 6. The download length always
// equals the block size.
Exchange Dnload(Bytes block) {
  const auto length = static_cast<std::uint16_t>(block.size());
  return {0x21, 1, length, std::move(block), {}};
}
Exchange Upload(std::uint16_t wanted, Bytes answer) {
  return {0xA1, 2, wanted, {}, answer};
}
// The six-byte status record has status in byte 0 and state in byte 4. The tests' own labels name
// state 2 as dfuIDLE and state 10 as dfuERROR.
Exchange Status(std::uint8_t status, std::uint8_t state) {
  return {0xA1, 3, 6, {}, {status, 0, 0, 0, state, 0}};
}
Exchange ClrStatus() {
  return {0x21, 4, 0, {}, {}};
}
Exchange Abort() {
  return {0x21, 6, 0, {}, {}};
}
Exchange Stalled(Exchange e) {
  e.error = IoError::kStall;
  return e;
}
Exchange Late(Exchange e, int ms) {
  e.delay = Millis(ms);
  return e;
}
Exchange Answering(Exchange e, Bytes in) {
  e.in = std::move(in);
  return e;
}

using Chat = std::vector<Exchange>;
// Chats are concatenated in order, so a test can assemble a whole conversation from pieces.
Chat operator+(Chat a, const Chat& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each config read takes three steps: a three-byte download command, a status that must be
// accepted, and a one-byte upload carrying the value.
Chat ConfigRead(std::uint8_t group, std::uint8_t index, std::uint8_t value) {
  return {Dnload({0x05, group, index}), Status(0, 5), Upload(1, {value})};
}

// The conversation runs: abort, status, then five config reads, making 17 exchanges indexed 0 to
// 16. The last two reads answer differently for each part. The failure-table rows below index into
// this layout, so step 7 is the third read's upload and step 16 is the final upload.
Chat OpenChat(std::uint16_t pid) {
  const bool small = pid == 0x2FF3;
  return Chat{Abort(), Status(0, 2)} + ConfigRead(0x00, 0x00, 0x00) + ConfigRead(0x01, 0x30, 0x58) +
         ConfigRead(0x01, 0x31, 0x1E) + ConfigRead(0x01, 0x60, small ? 0x94 : 0x95) +
         ConfigRead(0x01, 0x61, small ? 0x88 : 0x87);
}

// Prints the setup in hex, plus up to the first eight OUT bytes, so mismatch messages stay short.
std::string Describe(const UsbSetupPacket& setup, std::span<const std::uint8_t> data) {
  std::ostringstream text;
  text << std::hex << "type " << int{setup.request_type} << " request " << int{setup.request}
       << " value " << setup.value << " index " << setup.index << " length " << setup.length;
  if (!setup.IsIn()) {
    text << " data";
    for (std::size_t i = 0; i < std::min<std::size_t>(data.size(), 8); ++i)
      text << ' ' << int{data[i]};
  }
  return text.str();
}

// A bootloader that follows a script: each request must be the next one of the chat.
class ChatDevice final : public sim::SimDevice {
 public:
  ChatDevice(std::uint16_t pid, Chat chat) : usb_(0x03EB, pid), chat_(std::move(chat)) {}

  std::vector<sim::SimInterface> Interfaces() const override { return usb_.Interfaces(); }

  // observe runs before any matching, so it sees the host's state as the request goes out. next_
  // advances even on a mismatch, so a single wrong request also throws every later one off the
  // script.
  sim::SimReply UsbControl(const UsbSetupPacket& setup, std::span<std::uint8_t> data) override {
    if (observe) observe();
    if (next_ >= chat_.size()) {
      mismatches.push_back("request after the end of the chat: " + Describe(setup, data));
      return sim::SimReply::Fail(IoError::kStall);
    }
    const Exchange& e = chat_[next_++];
    const bool out_matches =
        setup.IsIn() || std::equal(data.begin(), data.end(), e.out.begin(), e.out.end());
    // Any difference is recorded and answered with a stall. The test then fails on both the host's
    // outcome and the non-empty mismatches.
    if (setup.request_type != e.type || setup.request != e.request || setup.value != 0 ||
        setup.index != 0 || setup.length != e.length || !out_matches) {
      mismatches.push_back("exchange " + std::to_string(next_ - 1) + ": got " +
                           Describe(setup, data));
      return sim::SimReply::Fail(IoError::kStall);
    }
    // A refusal still honours the delay, so a test can script a refusal that arrives late.
    if (e.error != IoError::kNone) return sim::SimReply{e.error, 0, e.delay};
    // A download reports every byte it received as taken.
    if (!setup.IsIn()) return sim::SimReply::Done(data.size(), e.delay);
    const std::size_t n = std::min(e.in.size(), data.size());
    std::copy_n(e.in.begin(), n, data.begin());
    return sim::SimReply::Done(n, e.delay);
  }

  std::size_t answered() const { return next_; }
  std::size_t size() const { return chat_.size(); }

  std::vector<std::string> mismatches;
  std::function<void()> observe;

 private:
  sim::SimUsbDevice usb_;
  Chat chat_;
  std::size_t next_ = 0;
};

// A CAtmelDfuDevice over one scripted bootloader, in virtual time.
struct ChatFixture {
  VirtualClock clock;
  sim::SimBus bus{clock};
  std::shared_ptr<ChatDevice> device;
  CAtmelDfuDevice dfu;

  // device_pid lets the attached device claim a different product id than the one dfu was built
  // for. When it is 0, both use pid.
  ChatFixture(std::uint16_t pid, Chat chat, std::uint16_t device_pid = 0)
      : device(std::make_shared<ChatDevice>(device_pid != 0 ? device_pid : pid, std::move(chat))),
        dfu(bus, pid) {
    bus.Attach(device);
  }
  std::string Path() const { return bus.PathsOf(*device).at(0); }
  bool Open() { return dfu.Open(Path()); }
};

TEST(AtmelDfuChat, OpenIdentifiesEachPart) {
  for (std::uint16_t pid : {std::uint16_t{0x2FF3}, std::uint16_t{0x2FF4}}) {
    ChatFixture f(pid, OpenChat(pid));
    EXPECT_TRUE(f.Open()) << std::hex << pid;
    EXPECT_THAT(f.device->mismatches, ::testing::IsEmpty());
    EXPECT_EQ(f.device->answered(), f.device->size());
  }
}

TEST(AtmelDfuChat, OpenRefusesAnotherPartBeforeSendingAnything) {
  ChatFixture f(0x2FF4, {}, 0x2FF3);
  EXPECT_FALSE(f.Open());
  EXPECT_EQ(f.device->answered(), 0u);
  EXPECT_FALSE(f.dfu.IsOpen());
  // The path opens again right away, which shows that the failed Open left no handle held on the
  // device.
  EXPECT_TRUE(f.bus.OpenUsb(f.Path()).IsOpen());  // released at once for the next opener
}

// Each row changes one exchange of the identification and says whether Open still succeeds and
// how many exchanges the host got through.
TEST(AtmelDfuChat, OpenFailsAtTheStepThatGoesWrong) {
  const Chat base = OpenChat(0x2FF4);
  struct Row {
    const char* what;
    std::size_t step;
    Chat replacement;
    bool opens;
  } const rows[] = {
      {"abort refused: its answer does not matter", 0, {Stalled(Abort())}, true},
      {"status refused", 1, {Stalled(Status(0, 2))}, false},
      {"status record one byte short", 1, {Answering(Status(0, 2), {0, 0, 0, 0, 2})}, false},
      {"status not idle", 1, {Status(0, 5)}, false},
      {"status in error: cleared, still a failure", 1, {Status(0x0E, 10), ClrStatus()}, false},
      {"bootloader version read refused", 2, {Stalled(Dnload({0x05, 0x00, 0x00}))}, false},
      {"bootloader version is not checked", 4, {Upload(1, {0x77})}, true},
      {"config status not OK", 3, {Status(0x03, 10), ClrStatus()}, false},
      {"config byte upload empty", 4, {Upload(1, {})}, false},
      {"manufacturer", 7, {Upload(1, {0x59})}, false},
      {"family", 10, {Upload(1, {0x1F})}, false},
      {"product name of the other part", 13, {Upload(1, {0x94})}, false},
      {"product revision of the other part", 16, {Upload(1, {0x88})}, false},
      {"last upload times out", 16, {Late(Upload(1, {0x87}), 2000)}, false},
  };
  for (const Row& row : rows) {
    // The chat is the base prefix up to step, then the replacement, then the rest of the base only
    // if Open is expected to succeed. When Open fails, answered() == chat.size() therefore proves
    // the host stopped right after the replacement, because any extra request would be a mismatch.
    Chat chat(base.begin(), base.begin() + static_cast<long>(row.step));
    chat = chat + row.replacement;
    if (row.opens) chat = chat + Chat(base.begin() + static_cast<long>(row.step) + 1, base.end());
    ChatFixture f(0x2FF4, chat);
    EXPECT_EQ(f.Open(), row.opens) << row.what;
    EXPECT_THAT(f.device->mismatches, ::testing::IsEmpty()) << row.what;
    EXPECT_EQ(f.device->answered(), chat.size()) << row.what;  // nothing sent after a failure
    EXPECT_EQ(f.dfu.IsOpen(), row.opens) << row.what;
  }
}

TEST(AtmelDfuChat, AnAnswerInsideTheTimeOutCountsOneAtTheTimeOutDoesNot) {
  // Each delayed answer costs its delay. At 2000 ms the request fails at the time-out, which is
  // also 2000 ms, so the elapsed time is 2 × delay in both cases.
  for (int delay : {1999, 2000}) {
    ChatFixture f(0x2FF4, OpenChat(0x2FF4) + Chat{Late(Status(0, 2), delay),
                                                  Late(Dnload({0x06, 0x03, 0x00, 0x00}), delay)});
    ASSERT_TRUE(f.Open());
    const Millis start = f.clock.Now();
    std::uint8_t status = 0xFF, state = 0xFF;
    EXPECT_EQ(f.dfu.GetStatus(&status, &state), delay < 2000) << delay;
    EXPECT_EQ(f.dfu.SelectPage(0), delay < 2000) << delay;
    EXPECT_EQ(f.clock.Now() - start, 2 * Millis(delay));
    EXPECT_THAT(f.device->mismatches, ::testing::IsEmpty());
  }
}

// An error status is followed by a clear, and GetStatus still succeeds, reporting the status it
// read before the clear.
TEST(AtmelDfuChat, GetStatusClearsAnErrorWhateverTheClearAnswers) {
  ChatFixture f(0x2FF4, OpenChat(0x2FF4) + Chat{Status(0x0E, 10), ClrStatus(), Status(0x09, 4),
                                                Stalled(ClrStatus()), Status(0, 2)});
  ASSERT_TRUE(f.Open());
  std::uint8_t status = 0, state = 0;
  EXPECT_TRUE(f.dfu.GetStatus(&status, &state));
  EXPECT_EQ(status, 0x0E);
  EXPECT_EQ(state, 10);
  // A busy part may refuse the clear: the status it gave is still the answer.
  EXPECT_TRUE(f.dfu.GetStatus(&status, nullptr));
  EXPECT_EQ(status, 0x09);
  EXPECT_TRUE(f.dfu.GetStatus(nullptr, nullptr));  // either output may be absent
  EXPECT_THAT(f.device->mismatches, ::testing::IsEmpty());
}

// Each busy poll the host makes is followed by a clear.
Chat BusyAnswers(int count) {
  Chat chat;
  for (int i = 0; i < count; ++i) chat = chat + Chat{Status(0x09, 4), ClrStatus()};
  return chat;
}

// After the erase is done: the two config reads, page 0, the range up to the limit, its status.
Chat AfterErase(std::uint16_t limit, Exchange final_status, Chat after_final = {}) {
  // For the larger part's limit 0x7000, last is 0x6FFF, sent as 0x6F, 0xFF. This is the same range
  // command that Verify uses, covering the whole application area.
  const auto last = static_cast<std::uint16_t>(limit - 1);
  return ConfigRead(0x01, 0x30, 0x58) + ConfigRead(0x01, 0x31, 0x1E) +
         Chat{Dnload({0x06, 0x03, 0x00, 0x00}),
              Dnload({0x03, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(last >> 8),
                      static_cast<std::uint8_t>(last)}),
              final_status} +
         after_final;
}

// Each busy answer costs a 150 ms pause before the next poll. A hundred busy answers followed by a
// done answer cost 100 pauses. A 101st busy answer ends the erase as a failure without another
// pause.
TEST(AtmelDfuChat, ErasePollsWhileNotDoneAndGivesUpAtTheHundredAndFirstAnswer) {
  const Exchange erase = Dnload({0x04, 0x00, 0xFF});
  struct Row {
    const char* what;
    Chat chat;
    bool erased;
    int pauses;
    int timed_out_ms = 0;
  } const rows[] = {
      {"done at once", Chat{erase, Status(0, 2)} + AfterErase(0x7000, Status(0, 5)), true, 0},
      {"busy three times",
       Chat{erase} + BusyAnswers(3) + Chat{Status(0, 2)} + AfterErase(0x7000, Status(0, 5)), true,
       3},
      {"busy for the hundredth answer, done at the 101st",
       Chat{erase} + BusyAnswers(100) + Chat{Status(0, 2)} + AfterErase(0x7000, Status(0, 2)), true,
       100},
      {"busy at the 101st answer", Chat{erase} + BusyAnswers(101), false, 100},
      {"not done, but not busy either", Chat{erase, Status(0x09, 5), ClrStatus()}, false, 0},
      {"done but not idle", Chat{erase, Status(0, 5)}, false, 0},
      {"a poll that does not complete", Chat{erase, Late(Status(0x09, 4), 2000)}, false, 0, 2000},
      {"erase command refused", Chat{Stalled(erase)}, false, 0},
      {"range status: error in dfuIDLE is accepted once cleared",
       Chat{erase, Status(0, 2)} + AfterErase(0x7000, Status(0x05, 2), {ClrStatus()}), true, 0},
      {"range status: error in dfuERROR",
       Chat{erase, Status(0, 2)} + AfterErase(0x7000, Status(0x05, 10), {ClrStatus()}), false, 0},
      {"range status refused",
       Chat{erase, Status(0, 2)} + AfterErase(0x7000, Stalled(Status(0, 2))), false, 0},
  };
  for (const Row& row : rows) {
    ChatFixture f(0x2FF4, OpenChat(0x2FF4) + row.chat);
    ASSERT_TRUE(f.Open()) << row.what;
    const Millis start = f.clock.Now();
    EXPECT_EQ(f.dfu.Erase(), row.erased) << row.what;
    EXPECT_THAT(f.device->mismatches, ::testing::IsEmpty()) << row.what;
    EXPECT_EQ(f.device->answered(), f.device->size()) << row.what;
    EXPECT_EQ(f.clock.Now() - start, row.pauses * Millis(150) + Millis(row.timed_out_ms))
        << row.what;
  }
}

// The program block of bytes[first .. first + n - 1], written out longhand.
Exchange ProgramExchange(const Bytes& image, std::uint16_t first, std::size_t n) {
  const auto last = static_cast<std::uint16_t>(first + n - 1);
  Bytes block = {0x01,
                 0x00,
                 static_cast<std::uint8_t>(first >> 8),
                 static_cast<std::uint8_t>(first),
                 static_cast<std::uint8_t>(last >> 8),
                 static_cast<std::uint8_t>(last)};
  block.resize(32, 0x00);
  block.insert(block.end(), image.begin() + first, image.begin() + first + static_cast<long>(n));
  block.resize(block.size() + 16, 0x00);
  EXPECT_EQ(block.size(), n + 48);
  return Dnload(block);
}

Exchange ReadRangeExchange(std::uint16_t first, std::uint16_t last) {
  return Dnload({0x03, 0x00, static_cast<std::uint8_t>(first >> 8),
                 static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(last >> 8),
                 static_cast<std::uint8_t>(last)});
}

Bytes Slice(const Bytes& image, std::size_t first, std::size_t n) {
  return Bytes(image.begin() + static_cast<long>(first),
               image.begin() + static_cast<long>(first + n));
}

// H = 0x200: the second block is the single byte at 0x200 and must still be written and compared.
TEST(AtmelDfuChat, ProgramAndVerifyIncludeAHighestAddressOnABlockBoundary) {
  const Bytes image = test::AtmelFirmware(0x201, {0x7A5E, 0xE065, 0x0443});
  const Chat program = Chat{Dnload({0x06, 0x03, 0x00, 0x00}), ProgramExchange(image, 0, 512),
                            ProgramExchange(image, 0x200, 1)} +
                       ConfigRead(0x01, 0x30, 0x58) + ConfigRead(0x01, 0x31, 0x1E);
  const Chat verify = {Dnload({0x06, 0x03, 0x00, 0x00}),
                       ReadRangeExchange(0, 0x1FF),
                       Upload(512, Slice(image, 0, 512)),
                       Status(0, 2),
                       ReadRangeExchange(0x200, 0x200),
                       Upload(1, Slice(image, 0x200, 1)),
                       Status(0, 2)};
  ChatFixture f(0x2FF4, OpenChat(0x2FF4) + program + verify);
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.dfu.ReadDfuHexImage(test::TextBytes(test::IntelHexText(image))));
  EXPECT_EQ(f.dfu.image().highest, 0x200);

  // observe samples the percent as each request goes out, which shows when the host updates it
  // relative to the blocks.
  std::atomic<std::int32_t> percent{40};
  std::vector<std::int32_t> seen;
  f.device->observe = [&] { seen.push_back(percent.load()); };
  EXPECT_TRUE(f.dfu.Program(percent, 79));
  EXPECT_EQ(percent.load(), 79);
  percent = 80;
  EXPECT_TRUE(f.dfu.Verify(percent, 98));
  EXPECT_EQ(percent.load(), 98);
  EXPECT_THAT(f.device->mismatches, ::testing::IsEmpty());
  EXPECT_EQ(f.device->answered(), f.device->size());
  // Nine requests while programming, seven while verifying; the percent rises by block.
  EXPECT_THAT(seen, ::testing::ElementsAre(40, 40, 79, 79, 79, 79, 79, 79, 79,  //
                                           80, 80, 80, 80, 98, 98, 98));
}

TEST(AtmelDfuChat, VerifyFailsOnWhatTheDeviceSendsBack) {
  const Bytes image = test::AtmelFirmware(0x120, {0x7A5E, 0xE065, 0x0443});
  Bytes wrong = image;
  // Flips one bit of the last byte, 0x11F. The image is below 512 bytes, so it is read back as one
  // range.
  wrong[0x11F] ^= 0x01;
  const Exchange select = Dnload({0x06, 0x03, 0x00, 0x00});
  struct Row {
    const char* what;
    Chat chat;
  } const rows[] = {
      {"one byte differs",
       {select, ReadRangeExchange(0, 0x11F), Upload(0x120, wrong), Status(0, 2)}},
      {"upload one byte short",
       {select, ReadRangeExchange(0, 0x11F), Upload(0x120, Slice(image, 0, 0x11F))}},
      {"status after the upload not idle",
       {select, ReadRangeExchange(0, 0x11F), Upload(0x120, image), Status(0, 9)}},
      {"range command refused", {select, Stalled(ReadRangeExchange(0, 0x11F))}},
      {"page selection refused", {Stalled(select)}},
  };
  for (const Row& row : rows) {
    ChatFixture f(0x2FF4, OpenChat(0x2FF4) + row.chat);
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.dfu.ReadDfuHexImage(test::TextBytes(test::IntelHexText(image))));
    std::atomic<std::int32_t> percent{80};
    EXPECT_FALSE(f.dfu.Verify(percent, 98)) << row.what;
    EXPECT_THAT(f.device->mismatches, ::testing::IsEmpty()) << row.what;
    EXPECT_EQ(f.device->answered(), f.device->size()) << row.what;
  }
}

TEST(AtmelDfuChat, ProgramStopsAtARefusedBlock) {
  const Bytes image = test::AtmelFirmware(0x500, {0x7A5E, 0xE065, 0x0443});
  ChatFixture f(0x2FF4, OpenChat(0x2FF4) + Chat{Dnload({0x06, 0x03, 0x00, 0x00}),
                                                ProgramExchange(image, 0, 512),
                                                Stalled(ProgramExchange(image, 512, 512))});
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.dfu.ReadDfuHexImage(test::TextBytes(test::IntelHexText(image))));
  std::atomic<std::int32_t> percent{40};
  EXPECT_FALSE(f.dfu.Program(percent, 79));
  // Step (79 - 40) / 0x4FF * 512: the percent keeps the value of the one good block.
  EXPECT_EQ(percent.load(), 55);
  EXPECT_THAT(f.device->mismatches, ::testing::IsEmpty());
  EXPECT_EQ(f.device->answered(), f.device->size());
}

TEST(AtmelDfuChat, StartApplicationSendsTheResetAndAnEmptyDownload) {
  // Both requests go out each time. Only the outcome of the empty download decides the result.
  const Exchange start = Dnload({0x04, 0x03, 0x00});
  for (bool empty_completes : {true, false}) {
    const Exchange empty = Dnload({});
    ChatFixture f(0x2FF4, OpenChat(0x2FF4) + Chat{start, empty_completes ? empty : Stalled(empty)});
    ASSERT_TRUE(f.Open());
    // An empty download moves 0 bytes either way: only its outcome tells.
    EXPECT_EQ(f.dfu.StartApplication(), empty_completes);
    EXPECT_THAT(f.device->mismatches, ::testing::IsEmpty());
  }
}

TEST(AtmelDfuDevice, NothingIsSentWithoutAnOpenDeviceOrAGoodImage) {
  ChatFixture f(0x2FF4, OpenChat(0x2FF4));
  std::array<std::uint8_t, 6> record{};
  // Before Open, a transfer returns −1 and GetStatus fails, and the script records no request.
  EXPECT_EQ(f.dfu.ControlTransfer(atmel_dfu::GetStatusSetup(), record), -1);
  EXPECT_FALSE(f.dfu.GetStatus(nullptr, nullptr));
  ASSERT_TRUE(f.Open());
  std::atomic<std::int32_t> percent{40};
  EXPECT_FALSE(f.dfu.Program(percent, 79));                                   // no image read yet
  EXPECT_FALSE(f.dfu.ReadDfuHexImage(test::TextBytes(":0100000055AA\r\n")));  // H = 0
  EXPECT_FALSE(f.dfu.Program(percent, 79));
  EXPECT_FALSE(f.dfu.Verify(percent, 98));
  EXPECT_EQ(percent.load(), 40);
  // Only the Open conversation was used, so no refused step sent anything.
  EXPECT_EQ(f.device->answered(), f.device->size());
  f.dfu.Close();
  f.dfu.Close();
  EXPECT_FALSE(f.dfu.IsOpen());
}

TEST(AtmelDfuDevice, ImageGeometryFollowsThePart) {
  VirtualClock clock;
  sim::SimBus bus{clock};
  const Bytes at_limit = {0x12};
  // Each part has its own limit. An image whose last byte sits at limit − 1 is accepted, while a
  // single byte placed at the limit is rejected.
  for (auto [pid, limit] : {std::pair{0x2FF3, 0x3000}, std::pair{0x2FF4, 0x7000}}) {
    CAtmelDfuDevice dfu(bus, static_cast<std::uint16_t>(pid));
    EXPECT_EQ(dfu.application_limit(), limit);
    Bytes below(static_cast<std::size_t>(limit), 0xFF);
    below[static_cast<std::size_t>(limit - 1)] = 0x00;
    EXPECT_TRUE(dfu.ReadDfuHexImage(test::TextBytes(test::IntelHexText(below))));
    EXPECT_EQ(dfu.image().highest, limit - 1);
    EXPECT_FALSE(dfu.ReadDfuHexImage(
        test::TextBytes(test::IntelHexText(at_limit, static_cast<std::uint16_t>(limit)))));
  }
}

// The whole conversation against the simulated bootloader, which decodes the requests itself.
struct ModelFixture {
  VirtualClock clock;
  sim::SimBus bus{clock};
  std::shared_ptr<sim::SimAtmelDfuBootloader> device;
  CAtmelDfuDevice dfu;
  std::atomic<std::int32_t> percent{40};

  explicit ModelFixture(std::uint16_t pid)
      : device(std::make_shared<sim::SimAtmelDfuBootloader>(pid)), dfu(bus, pid) {
    bus.Attach(device);
  }
  sim::AtmelDfuTarget& target() { return device->target(); }
  bool Open() { return dfu.Open(bus.PathsOf(*device).at(0)); }
};

// The flash must hold the image followed by 0xFF up to the application limit.
TEST(AtmelDfuModel, WholeConversationLeavesTheImageInFlash) {
  for (auto [pid, size] : {std::pair{0x2FF3, 0x2FF0}, std::pair{0x2FF4, 0x5123}}) {
    ModelFixture f(static_cast<std::uint16_t>(pid));
    const Bytes image = test::AtmelFirmware(static_cast<std::size_t>(size), {0x7A5E, 0xE065, 1});
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.dfu.ReadDfuHexImage(test::TextBytes(test::IntelHexText(image))));
    const Millis start = f.clock.Now();
    ASSERT_TRUE(f.dfu.Erase());
    EXPECT_EQ(f.clock.Now() - start, 3 * Millis(150));  // the model is busy for three answers
    ASSERT_TRUE(f.dfu.Program(f.percent, 79));
    ASSERT_TRUE(f.dfu.Verify(f.percent, 98));
    const auto& flash = f.target().flash();
    Bytes expected(f.target().application_limit(), 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin())) << std::hex << pid;
    EXPECT_TRUE(f.dfu.StartApplication());
    EXPECT_EQ(f.device->starts(), 1u);
    EXPECT_EQ(f.target().erase_count(), 1u);
  }
}

// Each fault is set before Open, and the lambda reports the first step that fails. The stuck cell
// shows up at Verify, not Program, because Program does not read back.
TEST(AtmelDfuModel, FaultsFailTheStepTheyHit) {
  const Bytes image = test::AtmelFirmware(0x1000, {0x7A5E, 0xE065, 1});
  enum Step { kOpen, kErase, kProgram, kVerify, kNone };
  struct Row {
    const char* what;
    std::uint16_t pid;
    std::function<void(sim::AtmelDfuTarget&)> fault;
    Step fails;
  } const rows[] = {
      {"no fault", 0x2FF4, [](sim::AtmelDfuTarget&) {}, kNone},
      {"answers as the 32 KiB part while taken for the 16 KiB one", 0x2FF3,
       [](sim::AtmelDfuTarget& t) { t.faults.wrong_signature = true; }, kOpen},
      {"busy forever", 0x2FF4, [](sim::AtmelDfuTarget& t) { t.faults.erase_busy_forever = true; },
       kErase},
      {"a cell that will not program", 0x2FF4,
       [](sim::AtmelDfuTarget& t) { t.faults.stuck_cell = 0x0ABC; }, kVerify},
      {"a short upload while verifying", 0x2FF4,
       // Open reads five config bytes, Erase and Program two each: the tenth upload verifies.
       [](sim::AtmelDfuTarget& t) { t.faults.short_upload = 10; }, kVerify},
      {"slow answers, still in time", 0x2FF4,
       [](sim::AtmelDfuTarget& t) { t.faults.answer_delay = Millis(1999); }, kNone},
      {"answers that come too late", 0x2FF4,
       [](sim::AtmelDfuTarget& t) { t.faults.answer_delay = Millis(2000); }, kOpen},
  };
  for (const Row& row : rows) {
    ModelFixture f(row.pid);
    row.fault(f.target());
    const Step failed = [&] {
      if (!f.Open()) return kOpen;
      if (!f.dfu.ReadDfuHexImage(test::TextBytes(test::IntelHexText(image)))) return kNone;
      if (!f.dfu.Erase()) return kErase;
      if (!f.dfu.Program(f.percent, 79)) return kProgram;
      if (!f.dfu.Verify(f.percent, 98)) return kVerify;
      return kNone;
    }();
    EXPECT_EQ(failed, row.fails) << row.what;
  }
}

TEST(AtmelDfuModel, NeverCompletingRequestCostsOneTimeOut) {
  ModelFixture f(0x2FF4);
  ASSERT_TRUE(f.Open());
  const Bytes image = test::AtmelFirmware(0x800, {0x7A5E, 0xE065, 1});
  ASSERT_TRUE(f.dfu.ReadDfuHexImage(test::TextBytes(test::IntelHexText(image))));
  ASSERT_TRUE(f.dfu.Erase());
  // The third program block (select page, two blocks, then this one) never completes.
  f.target().faults.never_complete_request = f.target().request_count() + 4;
  const Millis start = f.clock.Now();
  EXPECT_FALSE(f.dfu.Program(f.percent, 79));
  EXPECT_EQ(f.clock.Now() - start, Millis(2000));
  // Two blocks were written before the stall: 40 + 2 × 39 × 512 / 0x7FF = 40 + 19 = 59 in integer
  // arithmetic.
  EXPECT_EQ(f.percent.load(), 40 + 2 * 39 * 512 / 0x7FF);
}

// Requests of an independent host (Debian's dfu-programmer: erase, flash, start), recorded through
// an emulated usbdevfs node by tests/crosscheck/atmel_dfu_bridge, replayed against the model: it
// must answer each as it did then, and end with the image in flash.
TEST(AtmelDfuModel, AnswersARecordedIndependentHostAlike) {
  std::ifstream in(HALVORN_TEST_DATA_DIR "/atmel_dfu/dfu_programmer_atmega32u4.txt");
  ASSERT_TRUE(in);
  sim::AtmelDfuTarget target(0x2FF4);
  target.faults.erase_busy_answers = 0;  // that host reads the erase's status once
  int starts = 0;
  target.on_start_application = [&] { ++starts; };
  std::string line;
  int replayed = 0;
  // Each non-comment line gives type, request, value, index and length in hex, then optional OUT
  // data in hex, then "->", then the outcome. The outcome is either a byte count or an error name.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    unsigned type = 0, request = 0, value = 0, index = 0, length = 0;
    std::string word, data_hex, arrow, outcome;
    fields >> std::hex >> type >> request >> value >> index >> length >> word;
    if (word != "->") {
      data_hex = word;
      fields >> arrow;
    }
    fields >> outcome;
    const UsbSetupPacket setup{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(request),
                               static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(index),
                               static_cast<std::uint16_t>(length)};
    // The buffer always has the setup's length, so IN requests get room for their answer. The
    // recorded data fills it only up to that length.
    Bytes data(length, 0x00);
    for (std::size_t i = 0; i < data_hex.size() / 2 && i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(std::stoul(data_hex.substr(2 * i, 2), nullptr, 16));
    const sim::SimReply reply = target.Control(setup, data);
    const std::string answered = reply.error == IoError::kNone
                                     ? std::to_string(reply.bytes)
                                     : std::string(IoErrorName(reply.error));
    EXPECT_EQ(answered, outcome) << line.substr(0, 40);
    // Every GETSTATUS answered during the replay must report status 0.
    if (setup.request == 3) {
      EXPECT_EQ(data[0], 0x00) << "status not OK at " << replayed;
    }
    ++replayed;
  }
  EXPECT_EQ(replayed, 76);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(target.erase_count(), 1u);
  // The expected flash is the unsealed image followed by 0xFF up to the larger part's limit.
  Bytes expected(0x7000, 0xFF);
  const Bytes image = test::UnsealedAtmelFirmware(0xA01, {});
  std::copy(image.begin(), image.end(), expected.begin());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), target.flash().begin()));
}

}  // namespace
}  // namespace halvorn
