#pragma once

// How a simulated bootloader's start-up reads the application it is to run: the first identity
// marker in its memory, trusted only when the seal behind it (firmware/image_marker.h) checks
// against what the memory holds. The CRC is the device's own code, not the host's or the tools'.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "firmware/image_marker.h"

namespace halvorn::sim {

// The identity of the sealed image that starts at memory[0]; nothing when the first marker in
// `memory` has no room for its seal, the sealed length runs outside `memory`, or the CRC of the
// sealed bytes does not match.
std::optional<ImageIdentity> SealedImageIn(std::span<const std::uint8_t> memory);

// Seals memory[0, length) behind the marker at `marker`, as a part leaves the factory.
void WriteImageSeal(std::span<std::uint8_t> memory, std::size_t marker, std::size_t length);

}  // namespace halvorn::sim
