// The pipe bootloader's conversation through the real Linux backend: libusb bulk transfers on a
// usbfs node, answered by the simulated bootloader's own decoder behind the node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>

#include <chrono>
#include <mutex>

#include "linux/umockdev_testbed.h"
#include "platform/linux/linux_platform.h"
#include "platform/sim/sim_pipe_receiver.h"
#include "support/pipe_test_image.h"
#include "transport/pipe_channel.h"

namespace halvorn {
namespace {

using testing_linux::Bytes;
using testing_linux::FakeUsbDevice;
using testing_linux::Testbed;
using testing_linux::UsbfsModel;

FakeUsbDevice PipeBootloader() {
  FakeUsbDevice device;
  device.port = "3-1";
  device.bus = 3;
  device.address = 7;
  device.vendor_id = 0x7A5E;
  device.product_id = 0xE08A;
  device.release = 0x0100;
  device.endpoints = {{0x81, 2}, {0x02, 2}};
  return device;
}

// The simulated bootloader answering URBs: bulk OUT goes to its decoder, a bulk IN takes its
// next answer, and an IN with no answer waiting stays pending as on a real bus.
struct BootloaderBehindNode {
  std::mutex mutex;
  sim::PipeBootloaderTarget target;

  UsbfsModel::Answer operator()(const UsbfsModel::Urb& urb) {
    std::lock_guard lock(mutex);
    UsbfsModel::Answer answer;
    if (urb.type != USBDEVFS_URB_TYPE_BULK) {
      answer.kind = answer.kStall;
      return answer;
    }
    sim::SimReply reply;
    if ((urb.endpoint & 0x80) == 0) {
      reply = target.BulkWrite(urb.endpoint, urb.out_data);
    } else {
      answer.in_data.resize(urb.in_length);
      reply = target.BulkRead(urb.endpoint, answer.in_data);
      answer.in_data.resize(reply.bytes);
    }
    if (reply.delay == Millis::max()) answer.kind = answer.kNever;
    if (reply.error != IoError::kNone) answer.kind = answer.kStall;
    return answer;
  }
};

TEST(PipeChannelLinux, ConversationOverBulkPipesAndATimedOutReadIsReapedBeforeTheNext) {
  Testbed testbed;
  VirtualClock clock;  // the page pauses; libusb's time-outs run in real time
  BootloaderBehindNode bootloader;
  bootloader.target.now = [&] { return clock.Now(); };
  UsbfsModel usbfs(testbed, Testbed::UsbfsNode(PipeBootloader()),
                   [&](const UsbfsModel::Urb& urb) { return bootloader(urb); });
  testbed.Plug(PipeBootloader());
  LinuxPlatform platform(clock);
  const auto paths = platform.EnumerateInterfaces(InterfaceClass::kUsbDevice);
  ASSERT_EQ(paths.size(), 1u);

  CPipeChannel channel(platform);
  ASSERT_TRUE(channel.Open(paths[0]));
  EXPECT_EQ(channel.in_pipe(), 0x81);
  EXPECT_EQ(channel.out_pipe(), 0x02);
  const Bytes flash = test::PipeFirmware({33});
  ASSERT_TRUE(channel.ReadPipeHexImage(test::PipeHexText(flash)));
  ASSERT_TRUE(channel.EraseBlocks());
  const auto block = std::span(flash).subspan(33 * 512, 512);
  ASSERT_TRUE(channel.WriteBlock(33, block));
  Bytes read_back(512);
  ASSERT_TRUE(channel.ReadBlock(33, read_back));
  EXPECT_TRUE(std::ranges::equal(read_back, block));
  {
    std::lock_guard lock(bootloader.mutex);
    EXPECT_EQ(bootloader.target.flash(), test::PipeFlashAfterUpgrade(flash));
    EXPECT_EQ(bootloader.target.bank(), 1);
  }
  // version 2, erase 2, write 2 + 8 x 2, read back 1 + 8 x 2
  auto urbs = usbfs.Submitted();
  ASSERT_EQ(urbs.size(), 2u + 2u + 18u + 17u);
  EXPECT_EQ(urbs[0].endpoint, 0x02);
  EXPECT_EQ(urbs[0].out_data, (Bytes{0x01, 0x00}));
  EXPECT_EQ(urbs[1].endpoint, 0x81);
  EXPECT_EQ(urbs[1].in_length, 2u);
  EXPECT_EQ(urbs[2].out_data, (Bytes{0x04, 0x3B}));
  EXPECT_EQ(urbs[4].out_data, (Bytes{0x02, 33}));
  EXPECT_EQ(urbs[6].out_data, Bytes(block.begin(), block.begin() + 64));
  EXPECT_EQ(urbs[22].out_data, (Bytes{0x06, 0x01}));
  EXPECT_EQ(urbs[23].out_data, (Bytes{0x03, 8}));
  EXPECT_EQ(urbs[24].in_length, 64u);
  for (const auto& urb : urbs) EXPECT_EQ(urb.type, USBDEVFS_URB_TYPE_BULK);
  EXPECT_EQ(usbfs.Discarded(), 0u);

  // The second page gets no answer: the read ends at the 1000 ms bound, cancelled and reaped,
  // and the next transfers work.
  {
    std::lock_guard lock(bootloader.mutex);
    bootloader.target.faults.silent_page = 8 + 2;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel.ReadBlock(33, read_back));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(usbfs.Discarded(), 1u);
  ASSERT_TRUE(channel.ReadBlock(33, read_back));
  EXPECT_TRUE(std::ranges::equal(read_back, block));
  channel.Close();
}

}  // namespace
}  // namespace halvorn
