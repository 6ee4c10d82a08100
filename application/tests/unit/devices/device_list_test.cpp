/*
 * Drives the device list through SimFixture. Devices are attached to a simulated bus from short
 * text specs, Enumerate rebuilds the list and returns its count, and the list is then queried by
 * index for paths, descriptors and strings. The tests fix what callers rely on: accepted
 * interfaces keep enumeration order, a bootloader on the USB bus empties the list, and GUID-named
 * paths are left out. Bad indices and detached devices give distinct errors, strings are cut to
 * the buffer, and enumerating with a null owner empties the list and stops posts.
 */
#include <gtest/gtest.h>

#include "devices/device_identification.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

using test::SimFixture;

TEST(DeviceList, ListsAcceptedInterfacesInEnumerationOrder) {
  SimFixture f;
  f.Attach("E065");
  f.Attach("hid:046D:C52B:1200:usage=1/6:product=Keyboard");  // refused by the probe: skipped
  f.Attach("E088@0x0121");                                    // two accepted collections
  f.Attach("E09F");                                           // only its device collection
  // Four entries come from three accepted devices, because E088 contributes two collections; the
  // refused keyboard adds nothing.
  ASSERT_EQ(f.Enumerate(), 4u);
  // The '#' right after the PID shows the E065 entry has no MI_ or COL suffix.
  EXPECT_NE(f.PathAt(0).find("PID_E065#"), std::string::npos);
  EXPECT_NE(f.PathAt(1).find("PID_E088&MI_00&COL01"), std::string::npos);
  EXPECT_NE(f.PathAt(2).find("PID_E088&MI_00&COL02"), std::string::npos);
  EXPECT_NE(f.PathAt(3).find("PID_E09F&MI_00&COL02"), std::string::npos);

  std::u16string first, second;
  // Entries 1 and 2 are E088's two collections; string 1 read from both must be the same product
  // name.
  ASSERT_EQ(f.devices.GetDeviceString(1, 1, &first, 255), UPG_OK);
  ASSERT_EQ(f.devices.GetDeviceString(2, 1, &second, 255), UPG_OK);
  EXPECT_EQ(first, u"Halvorn Vector");
  EXPECT_EQ(first, second);
}

TEST(DeviceList, BootloaderOnTheUsbBusHidesEverything) {
  SimFixture f;
  f.Attach("E065");
  // Once the 0x03EB:0x2FF3 bootloader is on the bus the count drops to 0 even though E065 is still
  // attached, and attaching E09F afterwards does not bring entries back.
  f.Attach("usb:03EB:2FF3");
  EXPECT_EQ(f.Enumerate(), 0u);
  f.Attach("E09F");
  EXPECT_EQ(f.Enumerate(), 0u);
}

// A device whose interface is named by a GUID (as Bluetooth HID devices are), but that otherwise
// looks like one of the maker's products.
class GuidNamedDevice final : public sim::SimDevice {
 public:
  explicit GuidNamedDevice(std::string path_core) : path_core_(std::move(path_core)) {}
  // Reports one interface with the E065 identity at version 0x0440 and page 1 usage 8, the same
  // values as an accepted E065, so only the path differs between the two attachments below.
  std::vector<sim::SimInterface> Interfaces() const override {
    sim::SimInterface i;
    i.path_core = path_core_;
    i.attributes = {0x7A5E, 0xE065, 0x0440};
    i.caps = {0x01, 0x08, 13, 0, 2};
    i.product = u"Orbit";
    i.manufacturer = u"Halvorn";
    return {i};
  }

 private:
  std::string path_core_;
};

TEST(DeviceList, PlainUsbDevicesAndGuidNamedHidPathsAreNotListed) {
  SimFixture f;
  f.Attach("usb:046D:C077");
  EXPECT_EQ(f.Enumerate(), 0u);
  f.bus.Attach(std::make_shared<GuidNamedDevice>(
      "HID#{00001124-0000-1000-8000-00805f9b34fb}_VID&00027a5e_PID&e065"));
  EXPECT_EQ(f.Enumerate(), 0u);
  // The same device under an ordinary name is listed: the name alone refused it.
  f.bus.Attach(std::make_shared<GuidNamedDevice>("HID#VID_7A5E&PID_E065"));
  // The GUID-named device is still attached, yet the count is 1: only the ordinary-named copy is
  // listed.
  EXPECT_EQ(f.Enumerate(), 1u);
}

TEST(DeviceList, QueriesByIndex) {
  SimFixture f;
  auto device = f.Attach("E089@0x0110");
  ASSERT_EQ(f.Enumerate(), 1u);

  DeviceDescriptorImage descriptor{};
  ASSERT_EQ(f.devices.GetDeviceDescriptor(0, &descriptor), UPG_OK);
  // Vendor 0x7A5E, product 0xE089 and version 0x0110 sit little-endian at offsets 8, 10 and 12, as
  // in a USB device descriptor.
  const DeviceDescriptorImage expected = {0,    0,    0,    0,    0,    0, 0, 0, 0x5E,
                                          0x7A, 0x89, 0xE0, 0x10, 0x01, 3, 1, 0, 0};
  EXPECT_EQ(descriptor, expected);

  // The stale text is replaced: string 2 succeeds with an empty result, so the call clears its
  // output rather than leaving old text.
  std::u16string text = u"stale";
  EXPECT_EQ(f.devices.GetDeviceString(0, 2, &text, 255), UPG_OK);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(f.devices.GetDeviceString(0, 3, &text, 255), UPG_OK);
  EXPECT_EQ(text, u"Halvorn");
  // A limit of 5 yields 4 characters of the product string.
  EXPECT_EQ(f.devices.GetDeviceString(0, 1, &text, 5), UPG_OK);
  EXPECT_EQ(text, u"Halv");

  // An index past the single entry, or a null output, gives UPG_E_INVALID. Once the device is
  // detached, the still-listed index 0 gives UPG_E_DEVICE instead.
  EXPECT_EQ(f.devices.GetDeviceDescriptor(1, &descriptor), UPG_E_INVALID);
  EXPECT_EQ(f.devices.GetDeviceDescriptor(0, nullptr), UPG_E_INVALID);
  EXPECT_EQ(f.devices.GetDeviceString(1, 1, &text, 255), UPG_E_INVALID);

  f.bus.Detach(*device);
  EXPECT_EQ(f.devices.GetDeviceDescriptor(0, &descriptor), UPG_E_DEVICE);
  EXPECT_EQ(f.devices.GetDeviceString(0, 1, &text, 255), UPG_E_DEVICE);
}

TEST(DeviceList, DeviceStringsAreCutToWhatTheBufferHolds) {
  SimFixture f;
  // A 200-character product name is cut to kHidStringMaxChars even though the caller allows 255.
  f.Attach("hid:7A5E:E065:0440:product=" + std::string(200, 'x'));
  ASSERT_EQ(f.Enumerate(), 1u);
  std::u16string text;
  ASSERT_EQ(f.devices.GetDeviceString(0, 1, &text, 255), UPG_OK);
  EXPECT_EQ(text.size(), kHidStringMaxChars);
}

TEST(DeviceList, NullOwnerEmptiesAndDetaches) {
  SimFixture f;
  f.Attach("E065");
  ASSERT_EQ(f.Enumerate(), 1u);
  // Tracking is set first so the test can show that the null-owner enumeration also resets it to
  // -1.
  f.devices.SetTrackedDevice(0);
  // The count starts at 7 to prove the call overwrites it with 0.
  unsigned count = 7;
  EXPECT_EQ(f.devices.EnumerateDevices(&count, nullptr, WM_DEVICE_LIST_CHANGED), UPG_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(f.devices.Count(), 0u);
  EXPECT_EQ(f.devices.GetTrackedDevice(), -1);
  // Detached: a later change posts nothing.
  f.Attach("E068");
  EXPECT_TRUE(f.owner.posts.empty());
}

TEST(DeviceList, AtmelEntryIsDescribedWithoutOpeningIt) {
  SimFixture f;
  auto app = f.Attach("E065");
  ASSERT_EQ(f.Enumerate(), 1u);
  f.devices.SetTrackedDevice(0);
  f.bus.Detach(*app);
  f.Attach("usb:03EB:2FF4", "1-1");  // the bootloader of the same part, in its port
  // Without a new enumeration, entry 0 now stands for the bootloader attached in the tracked
  // device's port.
  ASSERT_TRUE(f.devices.IsUpgradeModeDevice(0));

  DeviceDescriptorImage descriptor{};
  ASSERT_EQ(f.devices.GetDeviceDescriptor(0, &descriptor), UPG_OK);
  const DescriptorIdentity id = ReadDescriptorIdentity(descriptor);
  EXPECT_EQ(id.vendor_id, 0x03EB);
  EXPECT_EQ(id.product_id, 0x2FF3);  // both bootloaders are described alike
  EXPECT_EQ(id.version, 0);
  std::u16string text;
  // Strings of the bootloader entry are refused with UPG_E_DEVICE, while its descriptor above is
  // still answered.
  EXPECT_EQ(f.devices.GetDeviceString(0, 1, &text, 255), UPG_E_DEVICE);
}

}  // namespace
}  // namespace halvorn
