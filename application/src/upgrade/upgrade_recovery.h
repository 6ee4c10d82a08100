#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/seam/program_resources.h"
#include "upgrade/upgrade_journal.h"

namespace halvorn {

// An upgrade the journal says was cut short, and whether it can be finished now.
struct InterruptedUpgrade {
  enum class State {
    kNone,       // no journal, or its device is not waiting in its bootloader
    kDamaged,    // the journal cannot be read as one
    kImageGone,  // the program no longer carries the journalled image for that product
    kAmbiguous,  // no location journalled and several such bootloaders present
    kReady,      // the journalled bootloader is present: Upgrade finishes it
    kSpent,      // the journalled product runs its application at the journalled port again
  };
  State state = State::kNone;
  UpgradeJournalEntry entry;
  std::string bootloader_path;
  std::string location;
};

// Reads the journal and looks for its bootloader: of the journalled family and, when the journal
// knows where the device was plugged, in that port. Nothing else is ever taken for it.
InterruptedUpgrade FindInterruptedUpgrade(const UpgradeJournal& journal, Platform& platform,
                                          const ProgramResources& resources);

// The trace line that tells the user about it; empty for kNone and kSpent.
std::string DescribeInterruptedUpgrade(const InterruptedUpgrade& interrupted,
                                       const char* how_to_finish);

// Finishes it: the bootloader joins the device list as the followed device and the journalled
// procedure runs from its bootloader stage on with `image` (the journalled image, unpacked).
UpgradeStatus StartInterruptedUpgrade(UpgradeEngine& engine, CDeviceList& devices,
                                      const InterruptedUpgrade& interrupted,
                                      std::span<const std::uint8_t> image);

}  // namespace halvorn
