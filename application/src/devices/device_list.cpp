/*
 * Keeps the process-wide list of upgradeable device interfaces and follows the tracked device as
 * it leaves application mode, returns as a bootloader and comes back. EnumerateDevices rebuilds
 * the list from the platform, probing each HID interface. The Get methods read entries by index
 * under the mutex, and re-probe the device for its identity. HandleDeviceChange decides under the
 * mutex whether an arriving or leaving interface fills or empties the tracked entry or calls for a
 * rebuild. Send posts that decision to the owner once the lock is released.
 */
#include "devices/device_list.h"

#include <utility>

#include "devices/device_identification.h"
#include "transport/seam/debug_log.h"

namespace halvorn {
namespace {

// Offsets of idVendor, idProduct, bcdDevice, iManufacturer and iProduct in the 18-byte device
// descriptor image.
constexpr std::size_t kVendorOffset = 8;
constexpr std::size_t kProductOffset = 10;
constexpr std::size_t kVersionOffset = 12;
constexpr std::size_t kManufacturerIndexOffset = 14;
constexpr std::size_t kProductIndexOffset = 15;

// Stores the value little-endian, as USB descriptors do: 0x1234 at offset 8 puts 0x34 in byte 8
// and 0x12 in byte 9.
void PutU16(DeviceDescriptorImage& d, std::size_t offset, std::uint16_t value) {
  d[offset] = static_cast<std::uint8_t>(value);
  d[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t GetU16(const DeviceDescriptorImage& d, std::size_t offset) {
  return static_cast<std::uint16_t>(d[offset] | d[offset + 1] << 8);
}

// Every byte outside the five fields stays zero. The string indices come from DeviceInfo, which
// holds 3 and 1 unless they were changed.
DeviceDescriptorImage MakeDescriptor(const DeviceInfo& info) {
  DeviceDescriptorImage d{};
  PutU16(d, kVendorOffset, info.vendor_id);
  PutU16(d, kProductOffset, info.product_id);
  PutU16(d, kVersionOffset, info.version);
  d[kManufacturerIndexOffset] = info.manufacturer_string_index;
  d[kProductIndexOffset] = info.product_string_index;
  return d;
}

}  // namespace

DescriptorIdentity ReadDescriptorIdentity(const DeviceDescriptorImage& d) {
  return {GetU16(d, kVendorOffset), GetU16(d, kProductOffset), GetU16(d, kVersionOffset),
          d[kManufacturerIndexOffset], d[kProductIndexOffset]};
}

// The reset runs under the lock, but enumeration and probing run without it, so readers see an
// empty list meanwhile and are not held up by device opens. The results are installed in one step
// at the end.
UpgradeStatus CDeviceList::EnumerateDevices(unsigned* count, DeviceListOwner* owner,
                                            std::uint32_t message) {
  {
    std::lock_guard lock(mutex_);
    owner_ = owner;
    message_ = message;
    tracked_index_ = -1;
    entries_.clear();
    access_denied_ = 0;
    rebuild_owed_ = false;
  }
  if (count != nullptr) *count = 0;
  // A null owner leaves the list emptied and detached, with a count of 0 and UPG_OK.
  if (owner == nullptr) return UPG_OK;

  // While a bootloader is attached as a plain USB device, nothing is listed: the device being
  // upgraded must not be offered (or upgraded) a second time under another entry.
  for (const std::string& path : platform_.EnumerateInterfaces(InterfaceClass::kUsbDevice))
    if (IsUpgradeModePath(path)) return UPG_OK;

  std::vector<Entry> accepted;
  unsigned denied = 0;
  for (const std::string& path : platform_.EnumerateInterfaces(InterfaceClass::kHid)) {
    DeviceInfo info;
    IoError open_error = IoError::kNone;
    // An interface that fails the probe is left out. A permission refusal is counted only on a
    // path of a vendor id in kMakerVendorPatterns, so refusals from other devices never show in
    // AccessDeniedCount.
    if (ProbeHidDevice(path, info, &open_error))
      accepted.push_back({path, platform_.InterfaceLocation(path)});
    else if (open_error == IoError::kAccessDenied && IsMakerDevicePath(path))
      ++denied;
  }
  std::lock_guard lock(mutex_);
  entries_ = std::move(accepted);
  access_denied_ = denied;
  if (count != nullptr) *count = static_cast<unsigned>(entries_.size());
  return UPG_OK;
}

bool CDeviceList::ProbeHidDevice(const std::string& path, DeviceInfo& info) {
  return ProbeHidDevice(path, info, nullptr);
}

// The checks run in order: path, open, attributes with the identity test, then caps with the usage
// test. `info` is overwritten only once both tests pass.
bool CDeviceList::ProbeHidDevice(const std::string& path, DeviceInfo& info, IoError* open_error) {
  if (IsGuidNamedHidPath(path)) return false;
  HidDevice device = platform_.OpenHid(path, HidShare::kShared, open_error);
  if (!device.IsOpen()) return false;
  HidAttributes attributes;
  if (!device.GetAttributes(attributes) || !PassesIdentityTest(attributes)) return false;
  HidCaps caps;
  if (!device.GetCaps(caps) || !PassesUsageTest(attributes, caps, path)) return false;
  info = DeviceInfo{};
  info.vendor_id = attributes.vendor_id;
  info.product_id = attributes.product_id;
  info.version = attributes.version;
  const bool product_read = device.GetProductString(info.product);
  const bool manufacturer_read = device.GetManufacturerString(info.manufacturer);
  // Both strings are read even when the first read fails, and the probe succeeds only when both
  // were read.
  return product_read && manufacturer_read;
}

UpgradeStatus CDeviceList::GetDeviceDescriptor(unsigned index, DeviceDescriptorImage* out) {
  std::string path;
  if (out == nullptr || !GetDevicePath(index, path)) return UPG_E_INVALID;
  DeviceInfo info;
  if (IsAtmelDfuPath(path)) {
    // A DFU bootloader has no HID interface to probe: it is described by its fixed identity.
    info.vendor_id = kAtmelVendorId;
    info.product_id = kAtmelDfuProductSmall;
    info.product = u"DFU";
    info.manufacturer = u"ATMEL";
  } else if (!ProbeHidDevice(path, info)) {
    return UPG_E_DEVICE;
  }
  *out = MakeDescriptor(info);
  return UPG_OK;
}

// Re-probes the device on each call rather than keeping strings, so a device that has left answers
// UPG_E_DEVICE.
UpgradeStatus CDeviceList::GetDeviceString(unsigned index, unsigned string_index,
                                           std::u16string* out, std::size_t capacity) {
  std::string path;
  if (out == nullptr || !GetDevicePath(index, path)) return UPG_E_INVALID;
  DeviceInfo info;
  if (!ProbeHidDevice(path, info)) return UPG_E_DEVICE;
  out->clear();
  // A string index that matches neither field gives an empty string with UPG_OK. With the default
  // indices, 1 asks for the product and 3 for the manufacturer.
  if (string_index == info.product_string_index)
    *out = info.product;
  else if (string_index == info.manufacturer_string_index)
    *out = info.manufacturer;
  // Capacity 0 gives an empty string; capacity 4 cuts a 5-character name to its first 3
  // characters.
  if (capacity == 0)
    out->clear();
  else if (out->size() > capacity - 1)
    out->resize(capacity - 1);
  return UPG_OK;
}

// Copies the path under the lock, so a thread reading it holds no reference into entries_ while
// the window thread rewrites the list.
bool CDeviceList::GetDevicePath(unsigned index, std::string& out) const {
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) return false;
  out = entries_[index].path;
  return true;
}

bool CDeviceList::GetDeviceLocation(unsigned index, std::string& out) const {
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) return false;
  out = entries_[index].location;
  return true;
}

// Judged by the stored path alone, without opening the device. An entry emptied between modes does
// not count as upgrade mode.
bool CDeviceList::IsUpgradeModeDevice(unsigned index) const {
  std::string path;
  return GetDevicePath(index, path) && IsUpgradeModePath(path);
}

unsigned CDeviceList::AccessDeniedCount() const {
  std::lock_guard lock(mutex_);
  return access_denied_;
}

unsigned CDeviceList::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(entries_.size());
}

// Appends, so existing indices stay valid: with three entries, the bootloader becomes index 3 and
// is tracked at once.
int CDeviceList::AdoptBootloader(const std::string& path, const std::string& location) {
  std::lock_guard lock(mutex_);
  entries_.push_back({path, location});
  tracked_index_ = static_cast<int>(entries_.size() - 1);
  return tracked_index_;
}

int CDeviceList::GetTrackedDevice() const {
  std::lock_guard lock(mutex_);
  return tracked_index_;
}

// Any index is stored unchecked; TrackedEntryUsable guards the uses that follow.
void CDeviceList::SetTrackedDevice(int index) {
  std::lock_guard lock(mutex_);
  tracked_index_ = index;
}

bool CDeviceList::TrackDeviceAt(int index, const std::string& path) {
  std::lock_guard lock(mutex_);
  // A negative index, or one past the end, fails before entries_ is indexed.
  if (index < 0 || static_cast<unsigned>(index) >= entries_.size() ||
      entries_[index].path != path)
    return false;
  tracked_index_ = index;
  return true;
}

bool CDeviceList::RestoreTrackedDevice(int index, const std::string& path, int previous) {
  std::lock_guard lock(mutex_);
  // With index -1 and nothing tracked, the first test passes, but -1 taken as unsigned is past the
  // end, so nothing is restored.
  if (tracked_index_ != index || static_cast<unsigned>(index) >= entries_.size() ||
      entries_[index].path != path)
    return false;
  tracked_index_ = previous;
  return true;
}

// Reads without locking: every caller already holds mutex_.
bool CDeviceList::TrackedEntryUsable() const {
  // Taken as unsigned, so that "none" (-1) is never usable.
  return static_cast<unsigned>(tracked_index_) < entries_.size();
}

// An empty location on either side counts as not elsewhere, so an interface whose location is
// unknown may still take or empty the tracked entry. With nothing tracked, no interface is
// elsewhere.
bool CDeviceList::PluggedElsewhere(const std::string& location) const {
  if (!TrackedEntryUsable()) return false;
  const std::string& tracked = entries_[tracked_index_].location;
  return !location.empty() && !tracked.empty() && location != tracked;
}

// Runs after the lock is released, from copies of owner_ and message_ taken while it was held.
// With reset_after, a rebuild message (-1, 0) follows the entry message.
void CDeviceList::Send(const Post& post) {
  if (post.owner == nullptr) return;
  post.owner->PostDeviceListChanged(post.message, post.wparam, post.lparam);
  if (post.reset_after) post.owner->PostDeviceListChanged(post.message, -1, 0);
}

CDeviceList::Post CDeviceList::TakeArrival(const DeviceInterfaceBroadcast& record,
                                           bool ends_tracking) {
  // A second arrival while the entry is already filled must not overwrite it.
  if (!TrackedEntryUsable() || !entries_[tracked_index_].path.empty()) return Reset();
  // An arrival without a location keeps the stored one, so PluggedElsewhere can still compare
  // against it.
  Entry& entry = entries_[tracked_index_];
  entry.path = record.path;
  if (!record.location.empty()) entry.location = record.location;
  // wparam is the tracked index, read before ends_tracking clears it; lparam 1 marks an entry
  // update.
  Post post{owner_, message_, tracked_index_, 1};
  if (ends_tracking) {
    tracked_index_ = -1;
    // A rebuild owed from other devices goes out right after the entry update. The flag is
    // cleared, so that rebuild is sent once.
    post.reset_after = std::exchange(rebuild_owed_, false);
  }
  return post;
}

// The flag is tested and cleared under the lock, so an owed rebuild is posted once. When none is
// owed, the default Post has no owner and Send does nothing.
void CDeviceList::PostOwedRebuild() {
  Post post;
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(rebuild_owed_, false)) post = Reset();
  }
  Send(post);
}

void CDeviceList::HandleDeviceChange(std::uint32_t event, const DeviceInterfaceBroadcast* record) {
  DebugLog("WM_DEVICECHANGE: wParam 0x%04X, lParam 0x%08llX\n", event,
           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(record)));
  // Only arrivals and complete removals of device interfaces are handled; any other event, or a
  // null record, is ignored.
  if ((event != kDeviceArrival && event != kDeviceRemoveComplete) || record == nullptr ||
      record->device_type != kDeviceTypeInterface)
    return;
  const bool arrival = event == kDeviceArrival;
  const std::string& path = record->path;
  Post post;

  // Another device coming or going while ours restarts must not be taken for ours; the list is
  // rebuilt for it once ours is back.
  const auto elsewhere = [&] {
    // Sets rebuild_owed_ inside the caller's lock. The caller then returns without posting
    // anything.
    if (!PluggedElsewhere(record->location)) return false;
    rebuild_owed_ = true;
    return true;
  };

  if (record->class_guid == kUsbDeviceInterfaceClass) {
    // A USB-device interface matters only as the DFU or pipe bootloader; any other USB arrival or
    // removal is ignored.
    if (!IsAtmelDfuPath(path) && !IsPipeBootloaderPath(path)) return;
    std::lock_guard lock(mutex_);
    if (elsewhere()) return;
    if (arrival) {
      post = TakeArrival(*record, false);
    } else {
      // A removal while nothing is tracked, or once the entry is already empty, changes nothing.
      if (!TrackedEntryUsable() || entries_[tracked_index_].path.empty()) return;
      // Exact comparison: only the bootloader the entry holds may empty it.
      if (entries_[tracked_index_].path != path)
        post = Reset();
      else
        entries_[tracked_index_].path.clear();
    }
  } else if (record->class_guid == kHidInterfaceClass) {
    // An arriving HID bootloader fills the entry but keeps tracking, which continues until the
    // application-mode interface arrives.
    if (arrival && IsHidUpgradeModePath(path)) {
      std::lock_guard lock(mutex_);
      if (elsewhere()) return;
      post = TakeArrival(*record, false);
    } else if (arrival) {
      // An application-mode arrival is taken only if it passes the same probe as enumeration. Any
      // other is ignored, without a rebuild.
      DeviceInfo info;
      if (!ProbeHidDevice(path, info)) return;  // probed outside the lock: it opens the device
      std::lock_guard lock(mutex_);
      if (elsewhere()) return;
      post = TakeArrival(*record, true);  // back in application mode: tracking ends
    } else {
      std::lock_guard lock(mutex_);
      if (elsewhere()) return;
      // Any HID removal while tracking empties the entry: the device is on its way to another mode.
      if (!TrackedEntryUsable())
        post = Reset();
      else
        entries_[tracked_index_].path.clear();
    }
  } else {
    // Other interface classes are ignored.
    return;
  }
  // Paths that only emptied the entry leave the default Post, whose null owner makes Send do
  // nothing.
  Send(post);
}

}  // namespace halvorn
