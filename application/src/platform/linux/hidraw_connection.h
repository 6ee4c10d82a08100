#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/hid_report_descriptor.h"
#include "transport/seam/hid_device.h"

namespace halvorn {

// Everything needed to open and serve one HID interface path: a top-level collection of the
// interface behind a hidraw node.
struct HidCollectionNode {
  std::string path;
  std::string syspath;  // the hidraw device in sysfs; gone once the device is unplugged
  std::string devnode;  // "/dev/hidrawN"
  HidAttributes attributes;
  std::optional<std::u16string> product;  // absent when the device has no such string
  std::optional<std::u16string> manufacturer;
  HidTopLevelCollection collection;
  bool uses_report_ids = false;
  std::size_t read_buffer_size = 0;  // takes the longest input report of the whole node
};

// Shared and exclusive opens per interface path, within this process: hidraw itself lets anyone
// open a node any number of times, while callers rely on an exclusive open standing alone.
class HidShareRegistry {
 public:
  bool Acquire(const std::string& path, HidShare share);
  void Release(const std::string& path, HidShare share);

 private:
  struct Opens {
    int shared = 0;
    bool exclusive = false;
  };
  std::mutex mutex_;
  std::map<std::string, Opens> opens_;  // by upper-cased path
};

// One open collection on a hidraw node. Reads poll with the caller's time-out on a non-blocking
// descriptor, so nothing stays queued in the kernel on our behalf once a call returns. When the
// descriptor uses report IDs, a read hands back only the input reports of this collection and a
// write or feature request must name a report of this collection, as on Windows, where every
// collection is a device of its own.
class HidrawConnection final : public HidConnection {
 public:
  HidrawConnection(int fd, HidCollectionNode node, std::shared_ptr<HidShareRegistry> registry,
                   HidShare share);
  ~HidrawConnection() override;
  HidrawConnection(const HidrawConnection&) = delete;
  HidrawConnection& operator=(const HidrawConnection&) = delete;

  bool GetAttributes(HidAttributes& out) override;
  bool GetCaps(HidCaps& out) override;
  bool GetProductString(std::u16string& out) override;
  bool GetManufacturerString(std::u16string& out) override;
  IoResult SetFeature(std::span<const std::uint8_t> report, Millis timeout) override;
  IoResult GetFeature(std::span<std::uint8_t> report, Millis timeout) override;
  IoResult WriteReport(std::span<const std::uint8_t> report, Millis timeout) override;
  IoResult ReadReport(std::span<std::uint8_t> report, Millis timeout) override;

 private:
  bool Present() const;
  // The error of a failed call; any failure once the node has left sysfs is a disconnection.
  IoResult Failure(int error_number) const;
  bool ReportIdAllowed(std::uint8_t id, const std::vector<std::uint8_t>& ids) const;

  const int fd_;
  const HidCollectionNode node_;
  const std::shared_ptr<HidShareRegistry> registry_;
  const HidShare share_;
  std::mutex read_mutex_;
  std::vector<std::uint8_t> read_buffer_;
};

}  // namespace halvorn
