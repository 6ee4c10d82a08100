#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorn {

// The program's own read-only data blobs, looked up by type and numeric id (the firmware images
// travel as type "FIRMWAREIMAGE").
class ProgramResources {
 public:
  virtual ~ProgramResources() = default;
  // The bytes stay valid for the life of this object.
  virtual std::optional<std::span<const std::uint8_t>> Find(std::string_view type, int id) const = 0;
};

// Resources held in memory: what tests install, and what the build links into the executable.
class ResourceTable final : public ProgramResources {
 public:
  void Add(std::string type, int id, std::vector<std::uint8_t> bytes) {
    entries_[{std::move(type), id}] = std::move(bytes);
  }
  std::optional<std::span<const std::uint8_t>> Find(std::string_view type, int id) const override {
    auto it = entries_.find({std::string(type), id});
    if (it == entries_.end()) return std::nullopt;
    return std::span<const std::uint8_t>(it->second);
  }

 private:
  std::map<std::pair<std::string, int>, std::vector<std::uint8_t>> entries_;
};

}  // namespace halvorn
