// The report channel through the real Linux backend: a core-part transfer reaches the hidraw node
// as 32-byte writes of report 0x0E and 4-byte feature requests 0x0D.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "linux/umockdev_testbed.h"
#include "platform/linux/linux_platform.h"
#include "transport/hid_report_channel.h"
#include "transport/seam/clock.h"

namespace halvorn {
namespace {

using testing::ElementsAre;
using testing_linux::Bytes;
using testing_linux::FakeUsbDevice;
using testing_linux::HidrawModel;
using testing_linux::Testbed;

// clang-format off
// The motion collection of a two-part device: axes in, the core channel's output report 0x0E,
// the switch feature 0x0B and the control feature 0x0D.
const Bytes kTwoPartInterface = {
    0x05, 0x01, 0x09, 0x08, 0xA1, 0x01,              // multi-axis controller
    0x85, 0x01, 0x75, 0x10, 0x95, 0x06, 0x81, 0x02,  //   input 1: 12 bytes
    0x85, 0x0E, 0x75, 0x08, 0x95, 0x1F, 0x91, 0x02,  //   output 0x0E: 31 bytes
    0x85, 0x0B, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02,  //   feature 0x0B: 1 byte
    0x85, 0x0D, 0x75, 0x08, 0x95, 0x03, 0xB1, 0x02,  //   feature 0x0D: 3 bytes
    0xC0};
// clang-format on

// Intel HEX text of `bytes` at address 0x1000.
std::string HexText(const Bytes& bytes) {
  std::string text;
  char line[64];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    const unsigned address = static_cast<unsigned>(0x1000 + at);
    unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF);
    std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), address);
    text += line;
    for (std::size_t i = 0; i < n; ++i) {
      sum += bytes[at + i];
      std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
      text += line;
    }
    std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += line;
  }
  return text;
}

TEST(HidReportChannelLinux, TransferReachesTheHidrawNode) {
  Testbed testbed;
  FakeUsbDevice device;
  device.port = "1-6";
  device.address = 6;
  device.vendor_id = 0x7A5E;
  device.product_id = 0xE088;
  device.release = 0x0121;
  device.product = "Vector";
  device.hid_interfaces = {{0, "hidraw0", kTwoPartInterface, false}};
  testbed.Plug(device);
  HidrawModel model(testbed, "/dev/hidraw0");
  model.SetFeatureAnswer({0x0D, 0x00, 0x00, 0x00});
  VirtualClock clock;
  LinuxPlatform platform(clock);
  const auto paths = platform.EnumerateInterfaces(InterfaceClass::kHid);
  ASSERT_EQ(paths.size(), 1u);

  Bytes image(600);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 3);
  const std::string text = HexText(image);
  {
    CHidReportChannel channel(platform, 0x7A5E, 0xE088, 0x0121);
    ASSERT_TRUE(channel.Open(paths[0]));
    ASSERT_TRUE(
        channel.LoadImage({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    std::atomic<std::int32_t> percent{3};
    EXPECT_TRUE(channel.WriteImage(percent, 72));
    EXPECT_EQ(percent, 72);
    channel.Close();
    EXPECT_FALSE(channel.ReaderRunning());
  }

  EXPECT_THAT(model.FeaturesSet(),
              ElementsAre(Bytes{0x0D, 0x01, 0x00, 0x00}, Bytes{0x0D, 0x00, 0x00, 0x00}));
  const std::vector<Bytes> writes = model.Writes();
  // Start, init, three data packets and stop, then the empty report.
  ASSERT_GT(writes.size(), 6u);
  std::size_t frame_bytes = 0;
  for (const Bytes& w : writes) {
    ASSERT_EQ(w.size(), 32u);
    EXPECT_EQ(w[0], 0x0E);
    EXPECT_LE(w[1], 30);
    frame_bytes += w[1];
  }
  Bytes closing(32, 0x00);
  closing[0] = 0x0E;
  EXPECT_EQ(writes.back(), closing);
  // The stream starts and ends with END.
  EXPECT_EQ(writes.front()[2], 0xC0);
  EXPECT_GT(frame_bytes, image.size());
}

}  // namespace
}  // namespace halvorn
