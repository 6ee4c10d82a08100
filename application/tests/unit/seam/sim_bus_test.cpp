/*
 * Exercises the simulated bus: devices attached to a SimBus are enumerated as system-style
 * interface paths, opened as HidDevice handles, and restarted or detached on a schedule. With a
 * VirtualClock, every wait advances the clock by exactly the time waited, so the tests can check
 * time-outs and delays against clock.Now(). BusFixture records each arrival and removal broadcast,
 * and the tests compare those records with the paths the bus reports.
 */
#include "platform/sim/sim_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sim/sim_products.h"

namespace halvorn::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A device that answers feature reports after a delay and echoes written reports back as input.
class EchoDevice final : public SimHidDevice {
 public:
  // The identity and caps passed here set the report sizes that HidDevice checks before a request
  // reaches the device.
  explicit EchoDevice(Millis answer_delay)
      : SimHidDevice({0x7A5E, 0xE065, 0x0440, u"Echo", u"Halvorn",
                      {{-1, 0, 0xFF00, 0x01, 9, 9, 5}}}),
        delay_(answer_delay) {}
  // Keeps a copy of the feature report so a test can see whether a request got through. The reply
  // lands after delay_, which is what the time-out test varies.
  SimReply HidSetFeature(std::size_t, std::span<const std::uint8_t> report) override {
    last_feature.assign(report.begin(), report.end());
    return SimReply::Done(report.size(), delay_);
  }
  // Queues the written bytes as input on the same report index, so a write followed by a read gets
  // the same bytes back.
  SimReply HidWriteReport(std::size_t index, std::span<const std::uint8_t> report) override {
    QueueInputReport(index, {report.begin(), report.end()});
    return SimReply::Done(report.size());
  }
  // Switches identity on the next arrival.
  void BecomeBootloader() { identity_.product_id = 0xE06B; }

  std::vector<std::uint8_t> last_feature;

 private:
  Millis delay_;
};

struct Notification {
  std::uint32_t event;
  std::string path;
};

// Subscribes in the constructor so that every broadcast, including the arrival sent by the first
// Attach, is recorded in order.
struct BusFixture {
  VirtualClock clock;
  SimBus bus{clock};
  std::vector<Notification> notifications;
  BusFixture() {
    bus.WatchDeviceChanges([this](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
      notifications.push_back({event, record.path});
    });
  }
};

// One HID product yields two interface paths, hid[0] and hid[1], and the USB device yields a
// third. That is why three broadcasts are expected for two Attach calls.
TEST(SimBus, PathsFollowTheSystemGrammar) {
  BusFixture f;
  f.bus.Attach(std::make_shared<SimHidDevice>(ProductIdentity(*FindSimProduct(0xE09F), 0x0201)));
  f.bus.Attach(std::make_shared<SimUsbDevice>(0x03EB, 0x2FF4));
  const auto hid = f.bus.EnumerateInterfaces(InterfaceClass::kHid);
  ASSERT_EQ(hid.size(), 2u);
  // hid[1] is the second collection, so its path carries COL02. The instance part is only required
  // to be hex.
  EXPECT_THAT(hid[1], ::testing::MatchesRegex(
                          R"(\\\\\?\\HID#VID_7A5E&PID_E09F&MI_00&COL02#7&[0-9A-F]+&0&0001#)"
                          R"(\{4d1e55b2-f16f-11cf-88cb-001111000030\})"));
  EXPECT_THAT(f.bus.EnumerateInterfaces(InterfaceClass::kUsbDevice),
              ElementsAre(::testing::MatchesRegex(
                  R"(\\\\\?\\USB#VID_03EB&PID_2FF4#5&[0-9A-F]+&0&1#)"
                  R"(\{a5dcbf10-6530-11d2-901f-00c04fb951ed\})")));
  EXPECT_EQ(f.notifications.size(), 3u);
}

TEST(SimBus, RestartLeavesAndReturnsWithAnotherIdentityOnTheClock) {
  BusFixture f;
  auto device = std::make_shared<EchoDevice>(Millis(0));
  f.bus.Attach(device);
  const std::string before = f.bus.PathsOf(*device).at(0);
  HidDevice handle = f.bus.OpenHid(before, HidShare::kShared);
  ASSERT_TRUE(handle.IsOpen());

  device->BecomeBootloader();
  // The checks below show the timing: the device is gone once 100 ms have passed, and it is back
  // after a further 1500 ms.
  f.bus.Restart(*device, Millis(100), Millis(1500));
  f.clock.Sleep(Millis(100));
  EXPECT_FALSE(f.bus.IsAttached(*device));
  const std::uint8_t report[] = {0x01, 0x02};
  // A handle opened before the restart stays bound to the departed interface, so its requests
  // report kDisconnected instead of reaching the device again.
  EXPECT_EQ(handle.SetFeature(report, Millis(1000)).error, IoError::kDisconnected);
  HidAttributes attributes;
  EXPECT_FALSE(handle.GetAttributes(attributes));

  f.clock.Sleep(Millis(1500));
  ASSERT_TRUE(f.bus.IsAttached(*device));
  const std::string after = f.bus.PathsOf(*device).at(0);
  EXPECT_THAT(after, HasSubstr("PID_E06B"));
  // Broadcast 0 is the first Attach. The restart adds exactly one removal under the old path, then
  // one arrival under the new path.
  ASSERT_EQ(f.notifications.size(), 3u);
  EXPECT_EQ(f.notifications[1].event, kDeviceRemoveComplete);
  EXPECT_EQ(f.notifications[1].path, before);
  EXPECT_EQ(f.notifications[2].event, kDeviceArrival);
  EXPECT_EQ(f.notifications[2].path, after);
}

// The bus is destroyed inside the block while its restart of the device is still pending.
TEST(SimBus, ABusGoneBeforeItsScheduledRestartIsLeftAlone) {
  SteadyClock clock(1000.0);
  auto device = std::make_shared<EchoDevice>(Millis(0));
  {
    SimBus bus(clock);
    bus.Attach(device);
    bus.Restart(*device, Millis(20), Millis(20));
  }
  clock.Sleep(Millis(100));  // the restart falls due after the bus has gone
  // When the restart falls due, the device is left with no bus.
  EXPECT_EQ(device->bus(), nullptr);
}

// Detach removes the arrival queued by Restart. Otherwise the device would be back after 10 + 10
// ms, well before the 100 ms sleep ends.
TEST(SimBus, DetachCancelsAPendingReturn) {
  BusFixture f;
  auto device = std::make_shared<EchoDevice>(Millis(0));
  f.bus.Attach(device);
  f.bus.Restart(*device, Millis(10), Millis(10));
  f.bus.Detach(*device);
  f.clock.Sleep(Millis(100));
  EXPECT_FALSE(f.bus.IsAttached(*device));
}

// The boundary is strict. With a 1300 ms time-out, an answer due at 1299 ms succeeds and the clock
// stops at 1299, while one due at exactly 1300 ms fails and the clock stops at the time-out.
TEST(SimBus, AnswerInsideTheTimeOutSucceedsAtTheTimeOutFails) {
  const std::uint8_t report[] = {0x07, 0x01, 0x02};
  for (auto [delay, timeout, ok] : {std::tuple{1299, 1300, true}, std::tuple{1300, 1300, false}}) {
    BusFixture f;
    auto device = std::make_shared<EchoDevice>(Millis(delay));
    f.bus.Attach(device);
    HidDevice handle = f.bus.OpenHid(f.bus.PathsOf(*device).at(0), HidShare::kShared);
    const IoResult result = handle.SetFeature(report, Millis(timeout));
    EXPECT_EQ(result.ok(), ok) << delay;
    EXPECT_EQ(result.error, ok ? IoError::kNone : IoError::kTimeout);
    EXPECT_EQ(f.clock.Now(), Millis(ok ? delay : timeout));
  }
}

TEST(SimBus, ReportReadsWaitForInputUntilTheirTimeOut) {
  BusFixture f;
  auto device = std::make_shared<EchoDevice>(Millis(0));
  f.bus.Attach(device);
  HidDevice handle = f.bus.OpenHid(f.bus.PathsOf(*device).at(0), HidShare::kExclusive);
  std::uint8_t buffer[9] = {};
  // With nothing queued, the read blocks for the whole time-out and the clock advances by 250 ms.
  EXPECT_EQ(handle.ReadReport(buffer, Millis(250)).error, IoError::kTimeout);
  EXPECT_EQ(f.clock.Now(), Millis(250));

  const std::uint8_t out[] = {0x00, 0xAA, 0xBB};
  // The echo device turns this written report into input, so the next read returns these 3 bytes.
  ASSERT_TRUE(handle.WriteReport(out, Millis(100)).ok());
  const IoResult read = handle.ReadReport(buffer, Millis(100));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.bytes, 3u);
  EXPECT_EQ(buffer[1], 0xAA);

  // Input that arrives later wakes the reader at that moment.
  f.clock.Schedule(Millis(40), [&] { device->QueueInputReport(0, {0x00, 0x55}); });
  const Millis start = f.clock.Now();
  ASSERT_TRUE(handle.ReadReport(buffer, Millis(1000)).ok());
  EXPECT_EQ(f.clock.Now() - start, Millis(40));
}

TEST(SimBus, SharingRules) {
  BusFixture f;
  auto device = std::make_shared<EchoDevice>(Millis(0));
  f.bus.Attach(device);
  const std::string path = f.bus.PathsOf(*device).at(0);
  IoError error = IoError::kNone;
  {
    HidDevice shared = f.bus.OpenHid(path, HidShare::kShared);
    EXPECT_TRUE(f.bus.OpenHid(path, HidShare::kShared).IsOpen());
    // An exclusive open is refused while any shared handle is open, and the reason is reported
    // through the optional error pointer.
    EXPECT_FALSE(f.bus.OpenHid(path, HidShare::kExclusive, &error).IsOpen());
    EXPECT_EQ(error, IoError::kBusy);
  }
  HidDevice exclusive = f.bus.OpenHid(path, HidShare::kExclusive);
  ASSERT_TRUE(exclusive.IsOpen());
  // The reverse also holds: an exclusive handle blocks shared opens until it is closed.
  EXPECT_FALSE(f.bus.OpenHid(path, HidShare::kShared).IsOpen());
  exclusive.Close();
  exclusive.Close();  // closing twice is harmless
  EXPECT_TRUE(f.bus.OpenHid(path, HidShare::kShared).IsOpen());

  // A path that no attached device owns fails as kDisconnected, not as a malformed request.
  EXPECT_FALSE(f.bus.OpenHid("\\\\?\\HID#VID_0000&PID_0000#x", HidShare::kShared, &error).IsOpen());
  EXPECT_EQ(error, IoError::kDisconnected);
}

// Each refused request below must leave last_feature untouched, which proves the check happens on
// the host side.
TEST(HidDevice, RequestsAreCheckedAgainstTheCapsBeforeTheyGoOut) {
  BusFixture f;
  auto device = std::make_shared<EchoDevice>(Millis(0));  // feature 5, output 9, input 9 bytes
  f.bus.Attach(device);
  HidDevice handle = f.bus.OpenHid(f.bus.PathsOf(*device).at(0), HidShare::kShared);
  const std::vector<std::uint8_t> six(6, 0x41), five(5, 0x41);
  // Six bytes is one more than the feature size the device declared.
  EXPECT_EQ(handle.SetFeature(six, Millis(100)).error, IoError::kMalformed);
  EXPECT_TRUE(device->last_feature.empty());
  EXPECT_EQ(handle.SetFeature({}, Millis(100)).error, IoError::kMalformed);
  // A time-out of zero or below is rejected as malformed, even when the report itself is valid.
  EXPECT_EQ(handle.SetFeature(five, Millis(0)).error, IoError::kMalformed);
  EXPECT_EQ(handle.SetFeature(five, Millis(-5)).error, IoError::kMalformed);
  EXPECT_TRUE(handle.SetFeature(five, Millis(100)).ok());
  EXPECT_EQ(device->last_feature, five);

  // A default-constructed handle behaves like one whose device has gone.
  HidDevice closed;
  EXPECT_EQ(closed.SetFeature(five, Millis(100)).error, IoError::kDisconnected);
}

}  // namespace
}  // namespace halvorn::sim
