/*
 * Serves program resources from the table of blobs linked into the executable. Find scans entries
 * in order and returns the first whose id and type both match; the table is built once, on the
 * first call of EmbeddedProgramResources.
 */
#include "firmware/images/embedded_program_resources.h"

namespace halvorn {

std::optional<std::span<const std::uint8_t>> EmbeddedResourceTable::Find(std::string_view type,
                                                                         int id) const {
  for (const EmbeddedResource& entry : entries_) {
    if (entry.id == id && entry.type == type) {
      return std::span<const std::uint8_t>(entry.begin, entry.end);
    }
  }
  return std::nullopt;
}

const ProgramResources& EmbeddedProgramResources() {
  static const EmbeddedResourceTable table(EmbeddedResourceList());
  return table;
}

}  // namespace halvorn
