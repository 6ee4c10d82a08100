#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/seam/platform.h"
#include "upgrade/upgrade_status.h"

namespace halvorn {

// What a probe learns about an accepted HID interface.
struct DeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;
  std::uint8_t manufacturer_string_index = 3;
  std::uint8_t product_string_index = 1;
  std::u16string product;       // at most kHidStringMaxChars
  std::u16string manufacturer;  // at most kHidStringMaxChars
};

// The 18-byte image of a USB standard device descriptor that the list answers with: zeros, then
// idVendor, idProduct, bcdDevice (the version), iManufacturer 3, iProduct 1, two zero bytes.
using DeviceDescriptorImage = std::array<std::uint8_t, 18>;
struct DescriptorIdentity {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::uint16_t version;
  std::uint8_t manufacturer_string_index;
  std::uint8_t product_string_index;
};
DescriptorIdentity ReadDescriptorIdentity(const DeviceDescriptorImage& descriptor);

// Message posted to the list's owner when the list changed: (tracked index, 1) when the entry at
// that index took the path of a device that just reappeared, (-1, 0) when the whole list must be
// rebuilt. Always posted, never handled inline.
inline constexpr std::uint32_t WM_DEVICE_LIST_CHANGED = 0x0400 + 1234;

class DeviceListOwner {
 public:
  virtual ~DeviceListOwner() = default;
  virtual void PostDeviceListChanged(std::uint32_t message, std::intptr_t wparam,
                                     std::intptr_t lparam) = 0;
};

// The process-wide list of upgradeable devices: interface paths only, in enumeration order; a
// device is named everywhere by its index here. The window thread rewrites it; the upgrade worker
// reads it. Paths are guarded by a mutex and handed out as copies.
class CDeviceList {
 public:
  explicit CDeviceList(Platform& platform) : platform_(platform) {}

  // Refills the list from the system. With a null owner only empties and detaches it.
  UpgradeStatus EnumerateDevices(unsigned* count, DeviceListOwner* owner, std::uint32_t message);
  UpgradeStatus GetDeviceDescriptor(unsigned index, DeviceDescriptorImage* out);
  // Copies at most capacity - 1 characters (room for a terminator, as a caller's buffer has).
  UpgradeStatus GetDeviceString(unsigned index, unsigned string_index, std::u16string* out,
                                std::size_t capacity);
  bool GetDevicePath(unsigned index, std::string& out) const;
  // Where the device at `index` is plugged (empty when unknown); false if there is no such entry.
  bool GetDeviceLocation(unsigned index, std::string& out) const;
  bool IsUpgradeModeDevice(unsigned index) const;
  bool ProbeHidDevice(const std::string& path, DeviceInfo& info);
  unsigned Count() const;
  // How many of the maker's interfaces the last enumeration could not open for lack of permission.
  unsigned AccessDeniedCount() const;

  // Lists a bootloader that enumeration leaves out, as the followed device, so that an upgrade
  // cut short can be finished in it. Answers its index.
  int AdoptBootloader(const std::string& path, const std::string& location);

  int GetTrackedDevice() const;
  void SetTrackedDevice(int index);
  // Follows the entry at `index` only while it holds `path`, checked and set in one step, so that
  // a rebuild in between cannot make it follow another device. Answers whether it does.
  bool TrackDeviceAt(int index, const std::string& path);
  // Puts the tracked index back to `previous` unless the entry at `index` no longer holds `path`
  // (the device has left meanwhile: tracking it stays right). Answers whether it was put back.
  bool RestoreTrackedDevice(int index, const std::string& path, int previous);

  // Follows arrivals and removals of device interfaces (on the window thread): rewrites the entry
  // of the tracked device as it changes mode, or tells the owner to rebuild the list. While a
  // device is tracked, an interface known to be plugged elsewhere is another device: it neither
  // takes nor empties the entry, and the rebuild it calls for waits until tracking has ended.
  void HandleDeviceChange(std::uint32_t event, const DeviceInterfaceBroadcast* record);
  // Asks the owner now for the rebuild that other devices' changes called for while a device was
  // followed (when its upgrade has failed and it may never return).
  void PostOwedRebuild();

  Platform& platform() { return platform_; }

 private:
  Platform& platform_;
  mutable std::mutex mutex_;
  DeviceListOwner* owner_ = nullptr;
  std::uint32_t message_ = 0;
  int tracked_index_ = -1;
  struct Entry {
    std::string path;      // empty while the tracked device is between modes
    std::string location;  // kept while the path is empty: where the device will come back
  };
  std::vector<Entry> entries_;
  unsigned access_denied_ = 0;
  bool rebuild_owed_ = false;

  bool ProbeHidDevice(const std::string& path, DeviceInfo& info, IoError* open_error);

  // Decides under the lock; posts after it is released.
  struct Post {
    DeviceListOwner* owner = nullptr;
    std::uint32_t message = 0;
    std::intptr_t wparam = 0;
    std::intptr_t lparam = 0;
    bool reset_after = false;
  };
  Post Reset() const { return {owner_, message_, -1, 0}; }
  void Send(const Post& post);
  bool TrackedEntryUsable() const;
  // True when the interface is known to be plugged elsewhere than the tracked device.
  bool PluggedElsewhere(const std::string& location) const;
  // The tracked entry takes an arriving path, or the owner is told to rebuild (under the lock).
  Post TakeArrival(const DeviceInterfaceBroadcast& record, bool ends_tracking);
};

}  // namespace halvorn
