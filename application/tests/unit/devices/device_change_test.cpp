#include <gtest/gtest.h>

#include "devices/device_identification.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

using Posted = test::PostRecorder::Posted;
using test::SimFixture;

const Posted kReset{-1, 0};
std::vector<Posted> Posts(Posted p) {
  return {p};
}

// Three listed devices; the one at index 2 (port 1-3) is the one being followed.
struct TrackingFixture : SimFixture {
  std::shared_ptr<sim::SimDevice> tracked;
  TrackingFixture() {
    Attach("E065");
    Attach("E068");
    tracked = Attach("E06C");
    Enumerate();
    devices.SetTrackedDevice(2);
  }
  // Another identity of the followed device, in the port it left.
  std::shared_ptr<sim::SimDevice> AttachInItsPort(const std::string& spec) {
    return Attach(spec, "1-3");
  }
};

TEST(DeviceChange, UntrackedChangesAskForARebuild) {
  SimFixture f;
  auto keyboard = f.Attach("hid:046D:C31C:0110:usage=1/6");
  auto bootloader = f.Attach("usb:03EB:2FF3");
  f.Enumerate();
  f.bus.Detach(*keyboard);
  EXPECT_EQ(f.owner.posts, Posts(kReset));

  f.owner.posts.clear();
  f.bus.Detach(*bootloader);  // a bootloader leaving while nothing is followed changes nothing
  EXPECT_TRUE(f.owner.posts.empty());

  f.Attach("hid:046D:C31C:0110:usage=1/6");  // refused by the probe: ignored
  f.Attach("usb:046D:C077");                 // not a bootloader: ignored
  EXPECT_TRUE(f.owner.posts.empty());
  f.Attach("usb:03EB:2FF4");
  EXPECT_EQ(f.owner.posts, Posts(kReset));
}

TEST(DeviceChange, FollowsADeviceIntoItsBootloaderAndBack) {
  TrackingFixture f;
  const std::string original = f.PathAt(2);
  f.bus.Detach(*f.tracked);  // any HID removal empties the followed entry
  EXPECT_EQ(f.PathAt(2), "");
  EXPECT_TRUE(f.owner.posts.empty());

  auto bootloader = f.AttachInItsPort("usb:03EB:2FF4");
  EXPECT_EQ(f.owner.posts, Posts({2, 1}));
  EXPECT_TRUE(f.devices.IsUpgradeModeDevice(2));
  EXPECT_EQ(f.devices.GetTrackedDevice(), 2);

  f.owner.posts.clear();
  f.bus.Detach(*bootloader);
  EXPECT_EQ(f.PathAt(2), "");
  EXPECT_TRUE(f.owner.posts.empty());

  f.bus.Attach(f.tracked);  // back in application mode
  EXPECT_EQ(f.owner.posts, Posts({2, 1}));
  EXPECT_NE(f.PathAt(2), original);  // a new arrival has a new instance id
  EXPECT_NE(f.PathAt(2).find("PID_E06C"), std::string::npos);
  EXPECT_EQ(f.devices.GetTrackedDevice(), -1);

  f.owner.posts.clear();
  f.Attach("E087");  // tracking has ended: the next arrival asks for a rebuild
  EXPECT_EQ(f.owner.posts, Posts(kReset));
}

TEST(DeviceChange, HidBootloaderArrivalFillsTheEntry) {
  TrackingFixture f;
  f.bus.Detach(*f.tracked);
  f.AttachInItsPort("hid:7A5E:E06B:0100:usage=FF00/1");
  EXPECT_EQ(f.owner.posts, Posts({2, 1}));
  EXPECT_TRUE(f.devices.IsUpgradeModeDevice(2));
  EXPECT_EQ(f.devices.GetTrackedDevice(), 2);
}

TEST(DeviceChange, ASecondArrivalNeverOverwritesAFilledEntry) {
  TrackingFixture f;
  const std::string kept = f.PathAt(2);
  f.AttachInItsPort("E087");
  EXPECT_EQ(f.owner.posts, Posts(kReset));
  EXPECT_EQ(f.PathAt(2), kept);

  f.owner.posts.clear();
  f.AttachInItsPort("usb:03EB:2FF3");
  EXPECT_EQ(f.owner.posts, Posts(kReset));
  EXPECT_EQ(f.PathAt(2), kept);
}

// While a device restarts, devices in other ports come and go: none is taken for it, none
// empties its entry or ends the tracking; the rebuild they call for comes once it is back.
TEST(DeviceChange, DevicesInOtherPortsAreNotTheFollowedOne) {
  TrackingFixture f;
  f.bus.Detach(*f.tracked);
  auto stranger = f.Attach("usb:03EB:2FF4", "1-7");
  auto mouse = f.Attach("E087", "1-8");
  auto bootloader = f.AttachInItsPort("hid:7A5E:E06B:0100:usage=FF00/1");
  EXPECT_EQ(f.owner.posts, Posts({2, 1}));
  EXPECT_EQ(f.LocationAt(2), "1-3");

  f.owner.posts.clear();
  f.bus.Detach(*mouse);     // a HID removal elsewhere leaves the entry alone
  f.bus.Detach(*stranger);  // so does a bootloader leaving elsewhere
  EXPECT_TRUE(f.devices.IsUpgradeModeDevice(2));
  EXPECT_TRUE(f.owner.posts.empty());

  // A job that fails here may leave it followed for good: the owed rebuild is asked for at once.
  TrackingFixture failed;
  failed.bus.Detach(*failed.tracked);
  failed.Attach("E087", "1-8");
  EXPECT_TRUE(failed.owner.posts.empty());
  failed.devices.PostOwedRebuild();
  failed.devices.PostOwedRebuild();
  EXPECT_EQ(failed.owner.posts, Posts(kReset));

  f.bus.Detach(*bootloader);
  f.bus.Attach(f.tracked);  // it kept its port
  EXPECT_EQ(f.owner.posts, (std::vector<Posted>{{2, 1}, kReset}));
  EXPECT_EQ(f.devices.GetTrackedDevice(), -1);
}

TEST(DeviceChange, UsbRemovalMustMatchTheStoredPathExactly) {
  TrackingFixture f;
  f.bus.Detach(*f.tracked);
  f.AttachInItsPort("usb:03EB:2FF4");
  const std::string stored = f.PathAt(2);
  f.owner.posts.clear();

  std::string other_case = stored;
  for (char& c : other_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NE(other_case, stored);
  const DeviceInterfaceBroadcast removal{kDeviceTypeInterface, kUsbDeviceInterfaceClass, other_case,
                                         f.LocationAt(2)};
  f.devices.HandleDeviceChange(kDeviceRemoveComplete, &removal);
  EXPECT_EQ(f.owner.posts, Posts(kReset));
  EXPECT_EQ(f.PathAt(2), stored);
}

TEST(DeviceChange, IgnoresOtherEventsClassesAndRecordTypes) {
  TrackingFixture f;
  const std::string path = f.PathAt(0);
  const DeviceInterfaceBroadcast hid{kDeviceTypeInterface, kHidInterfaceClass, path, {}};
  f.devices.HandleDeviceChange(0x0007, &hid);  // a device-node change, not an interface event
  const DeviceInterfaceBroadcast volume{2, kHidInterfaceClass, path, {}};
  f.devices.HandleDeviceChange(kDeviceRemoveComplete, &volume);
  const DeviceInterfaceBroadcast other{kDeviceTypeInterface, Guid{1, 2, 3, {}}, path, {}};
  f.devices.HandleDeviceChange(kDeviceRemoveComplete, &other);
  f.devices.HandleDeviceChange(kDeviceArrival, nullptr);
  EXPECT_TRUE(f.owner.posts.empty());
  EXPECT_EQ(f.PathAt(2).find("PID_E06C") != std::string::npos, true);
}

TEST(DeviceChange, RebuildEndsTracking) {
  TrackingFixture f;
  f.Enumerate();
  EXPECT_EQ(f.devices.GetTrackedDevice(), -1);
  f.Attach("usb:03EB:2FF3");
  EXPECT_EQ(f.owner.posts, Posts(kReset));
}

}  // namespace
}  // namespace halvorn
