/*
 * Tests CPipeChannel against a simulated bootloader in virtual time. It covers the command
 * encoders and block-to-bank mapping, Open's checks of identity, endpoints and version reply, and
 * the erase, program, verify and finish sequence. ChannelFixture attaches a SimPipeReceiver whose
 * bootloader records every OUT transfer along with the progress percent at that moment. Tests can
 * then compare the exact command list, the flash contents, the refused blocks and the virtual time
 * spent. Fault settings on the target make single transfers stall, go unanswered or arrive late,
 * and each operation must fail at its first bad transfer.
 */
#include "transport/pipe_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "platform/sim/sim_pipe_receiver.h"
#include "support/pipe_test_image.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;
using testing::ElementsAreArray;

// The bootloader alone on a simulated bus in virtual time, and a channel for it.
struct ChannelFixture : test::SimFixture {
  // The device is created unattached, so each test can set faults and the version reply on its
  // target before AttachAndOpen puts it on the bus.
  std::shared_ptr<sim::SimPipeReceiver> device = std::make_shared<sim::SimPipeReceiver>(
      sim::ProductIdentity(*sim::FindSimProduct(0xE089), 0x0105), true);
  CPipeChannel channel{bus};
  // (percent, first OUT byte) as the device sees each command or piece.
  std::atomic<std::int32_t> percent{0};
  std::vector<std::pair<int, Bytes>> seen;

  ChannelFixture() {
    // Logs each OUT transfer with the percent at that moment, which lets the progress tests read
    // the value when a given command arrived.
    device->bootloader().on_out = [this](std::span<const std::uint8_t> data) {
      seen.emplace_back(percent.load(), Bytes(data.begin(), data.end()));
    };
  }
  sim::PipeBootloaderTarget& target() { return device->bootloader(); }
  std::string Path() const { return bus.PathsOf(*device).at(0); }
  bool AttachAndOpen() {
    bus.Attach(device);
    return channel.Open(Path());
  }
  bool Load(const Bytes& flash) { return channel.ReadPipeHexImage(test::PipeHexText(flash)); }
  // Keeps only transfers of command size, which drops the 64-byte data pieces and leaves the
  // command sequence.
  std::vector<Bytes> Commands() const {
    std::vector<Bytes> commands;
    for (const auto& transfer : target().received())
      if (transfer.size() == pipe::kCommandSize) commands.push_back(transfer);
    return commands;
  }
  const sim::PipeBootloaderTarget& target() const { return device->bootloader(); }
};

TEST(PipeCodec, CommandsAreCodeAndParameter) {
  using namespace pipe;
  EXPECT_EQ(GetVersionCommand(), (Command{0x01, 0x00}));
  EXPECT_EQ(WriteBlockCommand(59), (Command{0x02, 59}));
  EXPECT_EQ(EraseBlocksCommand(), (Command{0x04, 0x3B}));
  EXPECT_EQ(FinishCommand(), (Command{0x07, 0x00}));
  // Block 31 is the last of bank 0 (pages 248 to 255); block 33 wraps to pages 8 to 15 of bank 1.
  struct Row {
    std::uint8_t block, bank, first_page;
  } const rows[] = {{0, 0, 0}, {31, 0, 248}, {32, 1, 0}, {33, 1, 8}, {59, 1, 216}, {63, 1, 248}};
  for (const Row& row : rows) {
    EXPECT_EQ(SelectBankCommand(row.block), (Command{0x06, row.bank})) << int{row.block};
    for (std::uint8_t page = 0; page < 8; ++page)
      EXPECT_EQ(ReadPageCommand(row.block, page),
                (Command{0x03, static_cast<std::uint8_t>(row.first_page + page)}))
          << int{row.block} << "/" << int{page};
  }
  // Blocks 53 to 57 inclusive are skipped; every other block below 64 is not.
  for (std::uint8_t block = 0; block < 64; ++block)
    EXPECT_EQ(IsSkippedBlock(block), block >= 53 && block <= 57) << int{block};

  const struct {
    Bytes reply;
    bool accepted;
  } versions[] = {{{0x12, 0x00}, false}, {{0x12, 0x01}, true}, {{0x13, 0x00}, true},
                  {{0x11, 0xFF}, false}, {{0x12}, false},      {{0x12, 0x01, 0x00}, false}};
  // The rows accept only two-byte replies that, read as one big-endian number, are at least 12 01.
  // 11 FF falls below, 13 00 passes, and one or three bytes fail.
  for (const auto& v : versions)
    EXPECT_EQ(VersionAccepted(v.reply), v.accepted) << testing::PrintToString(v.reply);
}

TEST(PipeChannel, OpenChecksIdentityPipesAndVersion) {
  struct Row {
    const char* what;
    std::function<void(ChannelFixture&)> arrange;
    bool opens;
    bool asks_version;
  } const rows[] = {
      {"version 12 01",
       [](ChannelFixture& f) {
         f.target().version = {0x12, 0x01};
       },
       true, true},
      {"version 13 00",
       [](ChannelFixture& f) {
         f.target().version = {0x13, 0x00};
       },
       true, true},
      {"version 12 00",
       [](ChannelFixture& f) {
         f.target().version = {0x12, 0x00};
       },
       false, true},
      {"a third endpoint", [](ChannelFixture& f) { f.target().faults.third_endpoint = true; },
       false, false},
      {"no bulk IN pipe", [](ChannelFixture& f) { f.target().faults.no_bulk_in = true; }, false,
       false},
      {"one endpoint only", [](ChannelFixture& f) { f.target().faults.one_endpoint = true; }, false,
       false},
      {"two bulk IN pipes", [](ChannelFixture& f) { f.target().faults.two_bulk_in = true; }, false,
       false},
      {"an interrupt OUT pipe", [](ChannelFixture& f) { f.target().faults.no_bulk_out = true; },
       false, false},
      {"the version request stalls",
       [](ChannelFixture& f) { f.target().faults.stall_transfer = 1; }, false, true},
      {"the version never comes",
       [](ChannelFixture& f) { f.target().faults.answer_delay = Millis(1000); }, false, true},
      {"the version just inside the time-out",
       [](ChannelFixture& f) { f.target().faults.answer_delay = Millis(999); }, true, true},
  };
  // Each row starts from a fresh fixture, so faults from one row never carry over. Rows that are
  // refused without a version request show that the endpoint checks come first.
  for (const Row& row : rows) {
    ChannelFixture f;
    row.arrange(f);
    EXPECT_EQ(f.AttachAndOpen(), row.opens) << row.what;
    EXPECT_EQ(f.channel.IsOpen(), row.opens) << row.what;
    const std::vector<Bytes> asked =
        row.asks_version ? std::vector<Bytes>{{0x01, 0x00}} : std::vector<Bytes>{};
    EXPECT_EQ(f.Commands(), asked) << row.what;
    // Identity and pipe numbers are filled in only on a successful open.
    if (row.opens) {
      EXPECT_EQ(f.channel.vendor_id(), 0x7A5E);
      EXPECT_EQ(f.channel.product_id(), 0xE08A);
      EXPECT_EQ(f.channel.in_pipe(), 0x81);
      EXPECT_EQ(f.channel.out_pipe(), 0x02);
    } else {
      // A refused device is let go at once.
      EXPECT_EQ(f.channel.product_id(), 0) << row.what;
      // Opening the path again through the bus succeeds only if the refused channel let go of its
      // handle.
      EXPECT_TRUE(f.bus.OpenUsb(f.Path()).IsOpen()) << row.what;
    }
  }
}

TEST(PipeChannel, OpenRefusesTheReceiverInApplicationModeAndOtherDevices) {
  // A bare USB device with either product ID is refused.
  for (std::uint16_t pid : {std::uint16_t{0xE089}, std::uint16_t{0x2FF4}}) {
    test::SimFixture f;
    auto other = std::make_shared<sim::SimUsbDevice>(0x7A5E, pid);
    f.bus.Attach(other);
    CPipeChannel channel(f.bus);
    EXPECT_FALSE(channel.Open(f.bus.PathsOf(*other).at(0))) << std::hex << pid;
    EXPECT_FALSE(channel.IsOpen());
  }
  test::SimFixture f;
  CPipeChannel channel(f.bus);
  EXPECT_FALSE(channel.Open("\\\\?\\USB#VID_7A5E&PID_E08A#nothing"));
}

TEST(PipeChannel, WholeConversationWritesAndReadsBackOnlyTheBlocksWithData) {
  ChannelFixture f;
  ASSERT_TRUE(f.AttachAndOpen());
  // Block 55 is skipped: its data are never sent.
  const Bytes flash = test::PipeFirmware({0, 31, 33, 55});
  ASSERT_TRUE(f.Load(flash));
  ASSERT_TRUE(f.channel.EraseBlocks());
  f.percent = 20;
  ASSERT_TRUE(f.channel.ProgramBlocks(f.percent, 39));
  EXPECT_EQ(f.percent, 39);
  f.percent = 40;
  const Millis verify_start = f.clock.Now();
  ASSERT_TRUE(f.channel.VerifyBlocks(f.percent, 98));
  EXPECT_EQ(f.percent, 98);
  // Three blocks of eight pages, with 50 ms after each page request, give 1200 ms in all.
  EXPECT_EQ(f.clock.Now() - verify_start, 3 * 8 * Millis(50));  // the pause after each page
  ASSERT_TRUE(f.channel.Finish());

  // Expected order: version request, erase, one write command per block with data, then a bank
  // select and eight page reads for each such block, and finally the finish command.
  std::vector<Bytes> expected = {{0x01, 0x00}, {0x04, 0x3B}, {0x02, 0}, {0x02, 31}, {0x02, 33}};
  for (auto [block, bank, first] :
       std::initializer_list<std::tuple<int, int, int>>{{0, 0, 0}, {31, 0, 248}, {33, 1, 8}}) {
    expected.push_back({0x06, static_cast<std::uint8_t>(bank)});
    for (int page = 0; page < 8; ++page)
      expected.push_back({0x03, static_cast<std::uint8_t>(first + page)});
  }
  expected.push_back({0x07, 0x00});
  EXPECT_EQ(f.Commands(), expected);
  // Each write is its command, then 8 pieces of 64 bytes.
  EXPECT_EQ(f.target().received().size(), 2 + 3 * 9 + 3 * 9 + 1);
  // The old firmware is gone from the erased blocks, written or not.
  EXPECT_EQ(f.target().flash(), test::PipeFlashAfterUpgrade(flash));
  EXPECT_EQ(f.target().erase_count(), 1u);
  EXPECT_TRUE(f.target().refused_blocks().empty());
}

TEST(PipeChannel, WithoutTheEraseTheOldFirmwareShowsThroughAndVerificationFails) {
  ChannelFixture f;
  ASSERT_TRUE(f.AttachAndOpen());
  ASSERT_TRUE(f.Load(test::PipeFirmware({0, 33})));
  std::atomic<std::int32_t> p{20};
  // Programming alone reports success; the mismatch shows only when the pages are read back.
  ASSERT_TRUE(f.channel.ProgramBlocks(p, 39));
  EXPECT_FALSE(f.channel.VerifyBlocks(p, 98));
}

// The bootloader refuses the blocks the host must leave alone, and refuses a page read before the
// pause after its request has passed.
TEST(PipeChannel, TheBootloaderRefusesSkippedBlocksBlocksBeyondTheCountAndAnEarlyPage) {
  for (std::uint8_t block :
       {std::uint8_t{53}, std::uint8_t{57}, std::uint8_t{60}, std::uint8_t{63}}) {
    ChannelFixture f;
    ASSERT_TRUE(f.AttachAndOpen());
    Bytes data(512, 0x00);
    EXPECT_FALSE(f.channel.WriteBlock(block, data)) << int{block};
    EXPECT_FALSE(f.channel.ReadBlock(block, data)) << int{block};
    // The write and the read of the same block are both refused, so the block appears twice.
    EXPECT_EQ(f.target().refused_blocks(), (std::vector<std::uint8_t>{block, block}));
  }
  // A page read 49 ms after its request gets no answer; at 50 ms it does.
  for (const auto& [pause, answered] : {std::pair{Millis(49), false}, {Millis(50), true}}) {
    ChannelFixture f;
    ASSERT_TRUE(f.AttachAndOpen());
    ASSERT_TRUE(f.channel.WritePipe(pipe::ReadPageCommand(1, 0)));
    f.clock.Sleep(pause);
    Bytes page(64);
    EXPECT_EQ(f.channel.ReadPipe(page), answered) << pause.count();
  }
}

TEST(PipeChannel, ProgressTakesTheStepsOfTheUnusedBlocksFirst) {
  ChannelFixture f;
  ASSERT_TRUE(f.AttachAndOpen());
  ASSERT_TRUE(f.Load(test::PipeFirmware({0, 33})));
  ASSERT_TRUE(f.channel.EraseBlocks());
  f.percent = 20;
  ASSERT_TRUE(f.channel.ProgramBlocks(f.percent, 39));
  f.percent = 40;
  ASSERT_TRUE(f.channel.VerifyBlocks(f.percent, 98));
  // 19 / 64 per block: 20 + 4 x 0.296875 = 21.19 at block 0, 20 + 37 x 0.296875 = 30.98 at 33;
  // 58 / 64 when reading back: 43.6 at block 0, 73.5 at block 33.
  std::map<std::uint8_t, int> at_write, at_bank;
  for (const auto& [percent, bytes] : f.seen) {
    // Keys are the block number for write commands, and the page number for page reads divisible
    // by 8, so block 33's first page appears as key 8.
    if (bytes.size() == 2 && bytes[0] == 0x02) at_write[bytes[1]] = percent;
    if (bytes.size() == 2 && bytes[0] == 0x03 && (bytes[1] % 8) == 0) at_bank[bytes[1]] = percent;
  }
  // Each percent is truncated to an integer: 21.19 gives 21, 30.98 gives 30, 43.6 gives 43 and
  // 73.5 gives 73.
  EXPECT_THAT(at_write, ElementsAre(std::pair{0, 21}, std::pair{33, 30}));
  EXPECT_THAT(at_bank, ElementsAre(std::pair{0, 43}, std::pair{8, 73}));
}

// Data in a skipped block or beyond the block count is never sent; the percentage still runs.
TEST(PipeChannel, DataOnlyInSkippedBlocksOrBeyondTheCountSendsNothing) {
  for (unsigned block : {53u, 55u, 57u, 60u, 61u, 62u, 63u}) {
    ChannelFixture f;
    ASSERT_TRUE(f.AttachAndOpen());
    Bytes flash(test::kPipeFlashSize, 0xFF);
    // Block b covers bytes b x 512 through (b + 1) x 512 - 1, and only that block holds data.
    std::fill(flash.begin() + block * 512, flash.begin() + (block + 1) * 512, 0x00);
    ASSERT_TRUE(f.Load(flash));
    f.percent = 20;
    EXPECT_TRUE(f.channel.ProgramBlocks(f.percent, 39)) << block;
    EXPECT_EQ(f.percent, 39);
    f.percent = 40;
    EXPECT_TRUE(f.channel.VerifyBlocks(f.percent, 98)) << block;
    EXPECT_EQ(f.percent, 98);
    // Only the version request from Open went out: no write, bank select or page read followed.
    EXPECT_EQ(f.Commands(), (std::vector<Bytes>{{0x01, 0x00}})) << block;
    EXPECT_TRUE(f.target().refused_blocks().empty()) << block;
  }
}

TEST(PipeChannel, NothingIsWrittenWithoutAGoodImage) {
  ChannelFixture f;
  ASSERT_TRUE(f.AttachAndOpen());
  std::atomic<std::int32_t> percent{20};
  EXPECT_FALSE(f.channel.ProgramBlocks(percent, 39));  // nothing read yet: the image is zeros
  Bytes damaged = test::PipeHexText(test::PipeFirmware({1}));
  // Appending an unfinished record damages the hex text.
  damaged.insert(damaged.end(), {':', '0', '0'});
  EXPECT_FALSE(f.channel.ReadPipeHexImage(damaged));
  EXPECT_FALSE(f.channel.ProgramBlocks(percent, 39));
  EXPECT_FALSE(f.channel.VerifyBlocks(percent, 39));
  // None of the refused calls sent anything.
  EXPECT_EQ(f.Commands().size(), 1u);  // the version request only

  Bytes block(512, 0);
  // 511 bytes are refused as a block, block 64 is refused for reading, and a channel that was
  // never opened refuses all pipe transfers and the erase.
  EXPECT_FALSE(f.channel.WriteBlock(0, std::span(block).first(511)));
  EXPECT_FALSE(f.channel.ReadBlock(64, block));
  CPipeChannel closed(f.bus);
  EXPECT_FALSE(closed.ReadPipe(block));
  EXPECT_FALSE(closed.WritePipe(block));
  EXPECT_FALSE(closed.EraseBlocks());
}

// Each fault stops the operation at its first failed transfer; a transfer that gets no answer ends
// at the 1000 ms bound.
TEST(PipeChannel, DeviceFaultsFailTheOperationWithinTheTimeOut) {
  using Operation = bool (*)(ChannelFixture&);
  // None of the lambdas captures anything, so each converts to a plain function pointer that the
  // rows can share.
  const Operation erase = [](ChannelFixture& f) { return f.channel.EraseBlocks(); };
  const Operation program = [](ChannelFixture& f) {
    std::atomic<std::int32_t> p{20};
    return f.channel.ProgramBlocks(p, 39);
  };
  const Operation verify = [](ChannelFixture& f) {
    std::atomic<std::int32_t> p{20};
    // Erase and program run first, so that faults which strike during the read-back can be
    // reached.
    return f.channel.EraseBlocks() && f.channel.ProgramBlocks(p, 39) &&
           f.channel.VerifyBlocks(p, 98);
  };
  struct Row {
    const char* what;
    std::function<void(sim::PipeBootloaderTarget&)> fault;
    Operation operation;
    Millis time_taken;  // of virtual time, from after Open
  } const rows[] = {
      {"erase answer stalls", [](auto& t) { t.faults.stall_transfer = 4; }, erase, Millis(0)},
      {"first acknowledgement never comes", [](auto& t) { t.faults.silent_ack = 1; }, program,
       Millis(1000)},
      {"fifth piece's acknowledgement never comes", [](auto& t) { t.faults.silent_ack = 6; },
       program, Millis(1000)},
      {"a piece stalls", [](auto& t) { t.faults.stall_transfer = 5; }, program, Millis(0)},
      {"the device leaves when told to write block 1", [](auto& t) { t.faults.leave_at_block = 1; },
       program, Millis(1)},
      {"block 1 will not program", [](auto& t) { t.faults.stuck_block = 1; }, verify,
       16 * Millis(50)},
      {"the third page is never sent", [](auto& t) { t.faults.silent_page = 3; }, verify,
       3 * Millis(50) + Millis(1000)},
      {"every answer comes at the time-out", [](auto& t) { t.faults.answer_delay = Millis(1000); },
       erase, Millis(1000)},
  };
  // Worked times: block 1 failing to program costs 16 page reads at 50 ms, for blocks 0 and 1,
  // before the mismatch. The third page never arriving costs three 50 ms pauses plus the 1000 ms
  // wait. Stalls fail at once with no waiting.
  for (const Row& row : rows) {
    ChannelFixture f;
    ASSERT_TRUE(f.AttachAndOpen()) << row.what;
    ASSERT_TRUE(f.Load(test::PipeFirmware({0, 1, 2}))) << row.what;
    row.fault(f.target());
    // Timing starts after Open and Load, so only the operation's own waits count.
    const Millis start = f.clock.Now();
    EXPECT_FALSE(row.operation(f)) << row.what;
    EXPECT_EQ(f.clock.Now() - start, row.time_taken) << row.what;
  }
}

// An answer that comes just inside the 1000 ms bound counts; one at the bound does not.
TEST(PipeChannel, AcknowledgementsAndPagesAreWaitedForUpToTheTimeOut) {
  struct Row {
    const char* what;
    bool write;  // else read back
    Millis delay;
    bool done;
    Millis time_taken;
  } const rows[] = {
      {"acknowledgements at 999 ms", true, Millis(999), true, 9 * Millis(999)},
      {"first acknowledgement at 1000 ms", true, Millis(1000), false, Millis(1000)},
      {"pages at 999 ms", false, Millis(999), true, 8 * (Millis(50) + Millis(999))},
      {"first page at 1000 ms", false, Millis(1000), false, Millis(50) + Millis(1000)},
  };
  // A write waits nine acknowledgements of 999 ms each, for the command and its eight pieces. A
  // read pays a 50 ms pause plus 999 ms for each of eight pages. At 1000 ms the first wait already
  // fails.
  for (const Row& row : rows) {
    ChannelFixture f;
    ASSERT_TRUE(f.AttachAndOpen()) << row.what;
    f.target().faults.answer_delay = row.delay;
    Bytes block(512, 0x5A);
    const Millis start = f.clock.Now();
    EXPECT_EQ(row.write ? f.channel.WriteBlock(2, block) : f.channel.ReadBlock(2, block), row.done)
        << row.what;
    EXPECT_EQ(f.clock.Now() - start, row.time_taken) << row.what;
    // The pages read back must match the old firmware, because block 2 was never written in this
    // fixture.
    if (row.done && !row.write) {
      const auto old = sim::PipeBootloaderTarget::OldFirmware();
      EXPECT_TRUE(std::equal(block.begin(), block.end(), old.begin() + 2 * 512)) << row.what;
    }
  }
}

TEST(PipeChannel, AShortPageFailsVerificationEvenWhereTheImageHoldsZeros) {
  // The missing byte would otherwise stay zero and pass for the image's own zero.
  ChannelFixture f;
  ASSERT_TRUE(f.AttachAndOpen());
  Bytes flash(test::kPipeFlashSize, 0xFF);
  std::fill(flash.begin(), flash.begin() + 512, 0x00);
  ASSERT_TRUE(f.Load(flash));
  std::atomic<std::int32_t> p{20};
  ASSERT_TRUE(f.channel.ProgramBlocks(p, 39));
  // The first verify must pass, so the later failure can only come from the short page.
  ASSERT_TRUE(f.channel.VerifyBlocks(p, 98));
  f.target().faults.short_page = 8 + 8;  // the last page of the second reading
  EXPECT_FALSE(f.channel.VerifyBlocks(p, 98));
}

}  // namespace
}  // namespace halvorn
