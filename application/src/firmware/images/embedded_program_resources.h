#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "transport/seam/program_resources.h"

namespace halvorn {

// One blob linked into the executable.
struct EmbeddedResource {
  std::string_view type;
  int id = 0;
  const std::uint8_t* begin = nullptr;
  const std::uint8_t* end = nullptr;
};

// Program resources over a fixed table of linked-in blobs.
class EmbeddedResourceTable final : public ProgramResources {
 public:
  explicit EmbeddedResourceTable(std::span<const EmbeddedResource> entries) : entries_(entries) {}
  std::optional<std::span<const std::uint8_t>> Find(std::string_view type, int id) const override;

 private:
  std::span<const EmbeddedResource> entries_;
};

// The firmware image containers of this build (generated table).
std::span<const EmbeddedResource> EmbeddedResourceList();

// The program's own resources: the FIRMWAREIMAGE containers, by catalogue id.
const ProgramResources& EmbeddedProgramResources();

}  // namespace halvorn
