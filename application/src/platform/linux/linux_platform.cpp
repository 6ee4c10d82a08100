/*
 * Implements the Linux platform by keeping, under one mutex, a cache of hidraw and USB-device
 * records that udev enumeration and udev monitor events both update. Enumeration rescans and
 * upserts records keyed by sysfs path (USB records also by device address). Opens look the path up
 * in the cache and rescan once on a miss. They then open the hidraw node, or hand the bus and
 * address to libusb. DispatchPendingChanges drains the monitor and turns add and remove events
 * into arrival and removal notifications, then calls the sink after the lock is released. While a
 * monitor exists, records a scan no longer finds stay cached but marked absent, so their remove
 * event can still report their paths.
 */
#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/hidraw_connection.h"
#include "platform/linux/libusb_connection.h"
#include "platform/linux/linux_names.h"
#include "platform/linux/udev_nodes.h"
#include "transport/seam/debug_log.h"

namespace halvorn {
namespace {

constexpr const char* kHidrawSubsystem = "hidraw";
constexpr const char* kUsbSubsystem = "usb";
constexpr const char* kUsbDeviceType = "usb_device";

// present is false when the latest scan did not find the node: lookups skip the record, but a
// remove event can still find it, report it and erase it.
struct HidRecord {
  HidrawNode node;
  bool present = true;
};

struct UsbRecord {
  UsbDeviceNode node;
  bool present = true;
};

// Syspath alone is not enough for USB. A device replugged on the same port keeps its syspath but
// gets a new address, so it becomes a second record instead of overwriting the one still awaiting
// its remove event.
bool Same(const UsbDeviceNode& a, const UsbDeviceNode& b) {
  return a.syspath == b.syspath && a.address == b.address;
}

using Notification = std::pair<std::uint32_t, DeviceInterfaceBroadcast>;

// Pairs the event code with a broadcast carrying the class GUID of the interface class, the
// interface path and the port chain.
Notification MakeNotification(std::uint32_t event, InterfaceClass interface_class,
                              const std::string& path, const std::string& location) {
  return {event, DeviceInterfaceBroadcast{kDeviceTypeInterface, ClassGuid(interface_class), path,
                                          location}};
}

}  // namespace

// Records are kept per sysfs device and outlive an enumeration that no longer finds the device
// until its udev "remove" event has been dispatched, so that the removal can be reported with the
// path the interface had, whatever order enumeration and event handling run in.
struct LinuxPlatform::State {
  std::mutex mutex;
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  std::vector<HidRecord> hid;
  std::vector<UsbRecord> usb;
  std::shared_ptr<HidShareRegistry> shares = std::make_shared<HidShareRegistry>();
  std::shared_ptr<LibusbContext> libusb;
  bool libusb_tried = false;
  DeviceChangeSink sink;

  // Appends to nodes without clearing them; a device whose describe returns nullopt is skipped.
  // Each udev_device is unreferenced right after describe, so describe must copy whatever it
  // keeps. Without a context the scan adds nothing.
  template <typename Describe, typename Node>
  void Scan(const char* subsystem, const char* device_type, Describe describe,
            std::vector<Node>& nodes) {
    if (context == nullptr) return;
    udev_enumerate* enumerate = udev_enumerate_new(context);
    if (enumerate == nullptr) return;
    udev_enumerate_add_match_subsystem(enumerate, subsystem);
    if (device_type != nullptr)
      udev_enumerate_add_match_property(enumerate, "DEVTYPE", device_type);
    udev_enumerate_scan_devices(enumerate);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
      udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
      if (device == nullptr) continue;
      if (auto node = describe(device)) nodes.push_back(std::move(*node));
      udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
  }

  // Brings the HID records in line with a fresh scan; returns the scan's paths in order.
  std::vector<std::string> RefreshHid() {
    std::vector<HidrawNode> nodes;
    Scan(kHidrawSubsystem, nullptr, DescribeHidraw, nodes);
    // Every record is marked absent first; the upserts below set present again on each one the
    // scan found.
    for (auto& record : hid) record.present = false;
    std::vector<std::string> paths;
    for (auto& node : nodes) {
      // Paths are taken before the node is moved into the cache.
      for (const auto& collection : node.collections) paths.push_back(collection.path);
      UpsertHid(std::move(node));
    }
    // Without a monitor no remove event will ever arrive, so absent records are dropped now. With
    // one they wait for HandleEvent.
    if (monitor == nullptr) std::erase_if(hid, [](const HidRecord& r) { return !r.present; });
    return paths;
  }

  std::vector<std::string> RefreshUsb() {
    std::vector<UsbDeviceNode> nodes;
    Scan(kUsbSubsystem, kUsbDeviceType, DescribeUsbDevice, nodes);
    for (auto& record : usb) record.present = false;
    std::vector<std::string> paths;
    for (auto& node : nodes) {
      paths.push_back(node.path);
      UpsertUsb(std::move(node));
    }
    if (monitor == nullptr) std::erase_if(usb, [](const UsbRecord& r) { return !r.present; });
    return paths;
  }

  // A node seen again replaces its record wholesale, collections included, so a changed report
  // descriptor replaces the old paths.
  void UpsertHid(HidrawNode node) {
    for (auto& record : hid)
      if (record.node.syspath == node.syspath) {
        record = HidRecord{std::move(node), true};
        return;
      }
    hid.push_back(HidRecord{std::move(node), true});
  }

  void UpsertUsb(UsbDeviceNode node) {
    for (auto& record : usb)
      if (Same(record.node, node)) {
        record = UsbRecord{std::move(node), true};
        return;
      }
    usb.push_back(UsbRecord{std::move(node), true});
  }

  // Returns a copy, so the caller can use it after the lock is released; absent records are never
  // matched.
  std::optional<HidCollectionNode> FindHid(const std::string& path) const {
    for (const auto& record : hid)
      if (record.present)
        for (const auto& collection : record.node.collections)
          if (SamePathIgnoringCase(collection.path, path)) return collection;
    return std::nullopt;
  }

  std::optional<UsbDeviceNode> FindUsb(const std::string& path) const {
    for (const auto& record : usb)
      if (record.present && SamePathIgnoringCase(record.node.path, path)) return record.node;
    return std::nullopt;
  }

  // Actions other than add and remove (change, bind and so on) are ignored. A remove for a syspath
  // that has no record produces no notification.
  void HandleEvent(udev_device* device, std::vector<Notification>& out) {
    const char* action = udev_device_get_action(device);
    const char* subsystem = udev_device_get_subsystem(device);
    const char* syspath = udev_device_get_syspath(device);
    if (action == nullptr || subsystem == nullptr || syspath == nullptr) return;
    const bool add = std::strcmp(action, "add") == 0;
    const bool remove = std::strcmp(action, "remove") == 0;
    if (std::strcmp(subsystem, kHidrawSubsystem) == 0) {
      if (add) {
        auto node = DescribeHidraw(device);
        if (!node) return;
        // Notifications are built before UpsertHid moves the node away.
        for (const auto& collection : node->collections)
          out.push_back(MakeNotification(kDeviceArrival, InterfaceClass::kHid, collection.path,
                                         node->location));
        UpsertHid(std::move(*node));
      } else if (remove) {
        // Removals report the paths stored when the node was described, since the sysfs attributes
        // needed to rebuild them may be gone by now.
        std::erase_if(hid, [&](const HidRecord& record) {
          if (record.node.syspath != syspath) return false;
          for (const auto& collection : record.node.collections)
            out.push_back(MakeNotification(kDeviceRemoveComplete, InterfaceClass::kHid,
                                           collection.path, record.node.location));
          return true;
        });
      }
      return;
    }
    // Only whole USB devices count here; USB events of any other devtype, such as interfaces, end
    // here.
    const char* device_type = udev_device_get_devtype(device);
    if (std::strcmp(subsystem, kUsbSubsystem) != 0 || device_type == nullptr ||
        std::strcmp(device_type, kUsbDeviceType) != 0)
      return;
    if (add) {
      auto node = DescribeUsbDevice(device);
      if (!node) return;
      out.push_back(
          MakeNotification(kDeviceArrival, InterfaceClass::kUsbDevice, node->path, node->location));
      UpsertUsb(std::move(*node));
    } else if (remove) {
      // Example: a device at port 1-2 with address 5 is unplugged and replugged as address 6
      // before dispatch. The remove carries 5, so only the old record goes. Without DEVNUM, every
      // record with this syspath matches.
      const auto address = UsbDeviceAddress(device);
      std::erase_if(usb, [&](const UsbRecord& record) {
        if (record.node.syspath != syspath || (address && record.node.address != *address))
          return false;
        out.push_back(MakeNotification(kDeviceRemoveComplete, InterfaceClass::kUsbDevice,
                                       record.node.path, record.node.location));
        return true;
      });
    }
  }
};

// A failed udev_new leaves no context, so every scan finds nothing. A failed monitor leaves
// monitor null: refreshes then drop absent records at once, and DispatchPendingChanges returns
// immediately.
LinuxPlatform::LinuxPlatform(Clock& clock) : clock_(clock), state_(std::make_unique<State>()) {
  state_->context = udev_new();
  if (state_->context == nullptr) {
    DebugLog("udev_new failed: no devices will be seen\n");
    return;
  }
  udev_monitor* monitor = udev_monitor_new_from_netlink(state_->context, "udev");
  if (monitor != nullptr &&
      udev_monitor_filter_add_match_subsystem_devtype(monitor, kHidrawSubsystem, nullptr) >= 0 &&
      udev_monitor_filter_add_match_subsystem_devtype(monitor, kUsbSubsystem, kUsbDeviceType) >=
          0 &&
      udev_monitor_enable_receiving(monitor) >= 0) {
    state_->monitor = monitor;
  } else {
    DebugLog("udev monitor unavailable: device changes will not be reported\n");
    if (monitor != nullptr) udev_monitor_unref(monitor);
  }
}

// Only what the constructor managed to create is released.
LinuxPlatform::~LinuxPlatform() {
  if (state_->monitor != nullptr) udev_monitor_unref(state_->monitor);
  if (state_->context != nullptr) udev_unref(state_->context);
}

// Any class other than kHid is served as USB devices.
std::vector<std::string> LinuxPlatform::EnumerateInterfaces(InterfaceClass interface_class) {
  std::lock_guard lock(state_->mutex);
  return interface_class == InterfaceClass::kHid ? state_->RefreshHid() : state_->RefreshUsb();
}

// The share is acquired before the node is opened and released on every failure path after that.
HidDevice LinuxPlatform::OpenHid(const std::string& path, HidShare share, IoError* error) {
  auto fail = [error](IoError reason) {
    if (error != nullptr) *error = reason;
    return HidDevice();
  };
  std::optional<HidCollectionNode> node;
  {
    std::lock_guard lock(state_->mutex);
    node = state_->FindHid(path);
    if (!node) {
      state_->RefreshHid();  // a path we have not seen yet, or one that is gone
      node = state_->FindHid(path);
    }
  }
  if (!node) return fail(IoError::kDisconnected);
  // Another holder whose share conflicts makes the open fail with kBusy before the node is
  // touched.
  if (!state_->shares->Acquire(node->path, share)) return fail(IoError::kBusy);
  int fd;
  // The open is retried when a signal interrupts it.
  do {
    fd = ::open(node->devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int open_error = errno;
    state_->shares->Release(node->path, share);
    DebugLog("open %s failed: %s\n", node->devnode.c_str(), std::strerror(open_error));
    const IoError reason = IoErrorFromErrno(open_error);
    // An errno that maps to kNone is reported as kIo, so a failed open never reads as success.
    return fail(reason == IoError::kNone ? IoError::kIo : reason);
  }
  // A device unplugged before its removal was dispatched may have left its node number to
  // another one; its sysfs entry, named uniquely, tells.
  if (::access(node->syspath.c_str(), F_OK) != 0) {
    ::close(fd);
    state_->shares->Release(node->path, share);
    return fail(IoError::kDisconnected);
  }
  // On success the share stays held, and the connection receives the registry together with that
  // share.
  if (error != nullptr) *error = IoError::kNone;
  return HidDevice(std::make_unique<HidrawConnection>(fd, std::move(*node), state_->shares, share));
}

// The libusb context is created on the first open that finds its device, and only one attempt is
// ever made. After a failed creation, every later open of a known device fails with kIo.
UsbDevice LinuxPlatform::OpenUsb(const std::string& path, IoError* error) {
  std::optional<UsbDeviceNode> node;
  std::shared_ptr<LibusbContext> libusb;
  {
    std::lock_guard lock(state_->mutex);
    node = state_->FindUsb(path);
    if (!node) {
      state_->RefreshUsb();
      node = state_->FindUsb(path);
    }
    if (node && !state_->libusb_tried) {
      state_->libusb_tried = true;
      state_->libusb = LibusbContext::Create();
    }
    // The shared pointer is copied under the lock; the open itself runs without the lock.
    libusb = state_->libusb;
  }
  if (!node || !libusb) {
    // A known path without libusb gives kIo; an unknown path gives kDisconnected.
    if (error != nullptr) *error = node ? IoError::kIo : IoError::kDisconnected;
    return {};
  }
  return OpenLibusbDevice(libusb, node->bus, node->address, error);
}

// Answers from the cache without rescanning, trying HID collections first, then USB devices; an
// unknown or absent path gives an empty string.
std::string LinuxPlatform::InterfaceLocation(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  for (const auto& record : state_->hid)
    if (record.present)
      for (const auto& collection : record.node.collections)
        if (SamePathIgnoringCase(collection.path, path)) return record.node.location;
  if (const auto node = state_->FindUsb(path)) return node->location;
  return {};
}

// DispatchPendingChanges copies the sink, so a replacement takes effect from the next dispatch.
void LinuxPlatform::WatchDeviceChanges(DeviceChangeSink sink) {
  std::lock_guard lock(state_->mutex);
  state_->sink = std::move(sink);
}

int LinuxPlatform::MonitorFd() const {
  return state_->monitor != nullptr ? udev_monitor_get_fd(state_->monitor) : -1;
}

// Events are consumed and the cache updated even when no sink is set; their notifications are then
// discarded.
void LinuxPlatform::DispatchPendingChanges() {
  std::vector<Notification> notifications;
  DeviceChangeSink sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->monitor == nullptr) return;
    while (udev_device* device = udev_monitor_receive_device(state_->monitor)) {
      state_->HandleEvent(device, notifications);
      udev_device_unref(device);
    }
    // A copy, so a concurrent WatchDeviceChanges cannot swap the sink while the loop below runs.
    sink = state_->sink;
  }
  // Called without the lock: a sink may probe the new device at once.
  if (!sink) return;
  for (const auto& [event, record] : notifications) sink(event, record);
}

std::unique_ptr<Platform> CreateLinuxPlatform(Clock& clock) {
  return std::make_unique<LinuxPlatform>(clock);
}

}  // namespace halvorn
