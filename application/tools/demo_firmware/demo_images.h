#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/firmware_catalogue.h"

namespace halvorn::tools {

// The demo image file of a catalogue row, of the row's family and format (Intel HEX text or a zip
// archive), carrying the row's image identity in a marker (firmware/image_marker.h) and laid out
// by firmware/demo_image_layout.h. Its size is close to the row's resource size. The same row
// always gives the same bytes. False with a message in `error` on failure.
bool BuildDemoImageFile(const FirmwareCatalogueRow& row, std::vector<std::uint8_t>& file,
                        std::string& error);

}  // namespace halvorn::tools
