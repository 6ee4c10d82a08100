// The report-protocol conversation through the real Linux backend on a umockdev hidraw node: a
// bootloader without report IDs takes 65-byte writes (report ID 0 first) and hands over 64-byte
// input reports, which reach the device object with the 0 byte in front, as the seam promises.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "linux/umockdev_testbed.h"
#include "platform/linux/linux_platform.h"
#include "transport/report_protocol_device.h"

namespace halvorn {
namespace {

using testing_linux::Bytes;
using testing_linux::FakeUsbDevice;
using testing_linux::HidrawModel;
using testing_linux::Testbed;

// clang-format off
// One vendor collection, no report IDs, 64-byte reports both ways.
const Bytes kBootloaderInterface = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,        // vendor page 0xFF00, usage 1
    0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x91, 0x02,  //   64 bytes in, 64 bytes out
    0xC0};
// clang-format on

TEST(ReportProtocolOnLinux, WholeReportsGoOutAndInputComesBackWithItsIdByte) {
  Testbed testbed;
  VirtualClock clock;
  FakeUsbDevice bootloader;
  bootloader.port = "1-6";
  bootloader.address = 6;
  bootloader.vendor_id = 0x7A5E;
  bootloader.product_id = 0xE06B;
  bootloader.release = 0x0100;
  bootloader.hid_interfaces = {{0, "hidraw5", kBootloaderInterface, false}};
  testbed.Plug(bootloader);
  HidrawModel model(testbed, "/dev/hidraw5");

  // The kernel hands over the 64 report bytes alone.
  Bytes info(64, 0);
  info[0] = 0x02;
  info[1] = 58;
  info[2] = 1;
  const Bytes region = {1, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x06, 0x00};  // 0x08010000, 0x60000
  std::copy(region.begin(), region.end(), info.begin() + 3);
  info[12] = 0xFF;
  model.QueueInput(info);
  Bytes data(64, 0);
  data[5] = 2;
  data[62] = 0x5A;
  data[63] = 0xA5;
  model.QueueInput(data);

  LinuxPlatform platform(clock);
  CReportProtocolDevice device(platform);
  ASSERT_TRUE(
      device.Open("\\\\?\\HID#VID_7A5E&PID_E06B#1-6:1.0&0000"
                  "#{4d1e55b2-f16f-11cf-88cb-001111000030}"));
  EXPECT_EQ(device.variant(), 1);
  ASSERT_EQ(device.device_regions().size(), 1u);
  EXPECT_EQ(device.device_regions()[0].first_unit, 0x08010000u);
  EXPECT_EQ(device.device_regions()[0].end_unit, 0x08070000u);

  Bytes mark;
  std::atomic<std::int32_t> percent{0};
  ASSERT_TRUE(device.ReadMemory(0x081FFFF0, 0x081FFFF2, mark, percent, 1));
  EXPECT_EQ(mark, (Bytes{0x5A, 0xA5}));

  Bytes get_info(65, 0);
  get_info[1] = 0x02;
  Bytes read_mark(65, 0);
  read_mark[1] = 0x07;
  read_mark[2] = 0xF0;
  read_mark[3] = 0xFF;
  read_mark[4] = 0x1F;
  read_mark[5] = 0x08;
  read_mark[6] = 2;
  EXPECT_THAT(model.Writes(), ::testing::ElementsAre(get_info, read_mark));
}

}  // namespace
}  // namespace halvorn
