#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "firmware/image_marker.h"
#include "platform/sim/sim_products.h"

namespace halvorn::sim {

// A product in application mode that restarts into its bootloader when told to. It reads the
// switch reports with its own decoder, and takes only the exact bytes its interface expects:
//
// | interface                          | feature report (ID first) |
// |------------------------------------|---------------------------|
// | E089 control interface (FF0A/0001) | 41 03 01 00 00            |
// | E06F/E071/E09B/E09C/E09F motion    | 0B 01                     |
// | other products, motion collection  | 0B A5                     |
//
// What "restart" means is the family's business: the family model overrides EnterBootloader.
class SimAppModeDevice : public SimHidDevice {
 public:
  explicit SimAppModeDevice(SimHidIdentity identity) : SimHidDevice(std::move(identity)) {}

  SimReply HidSetFeature(std::size_t interface_index,
                         std::span<const std::uint8_t> report) override;

  // Switch reports this device has seen, accepted or not (for tests).
  const std::vector<std::vector<std::uint8_t>>& switch_reports() const { return switch_reports_; }

  // Faults on request.
  Millis switch_answer_delay{0};  // at or beyond the host's time-out: the request never completes
  bool refuse_switch = false;     // the device stalls the switch request

 protected:
  // Called (under the state lock) once a valid switch report has been taken. The default leaves
  // the device where it is.
  virtual void EnterBootloader() {}
  // A bootloader told to start the application it holds (`sealed`: its identity when the whole
  // image checks): the device comes back with that version when the image is this product's own,
  // and as its bootloader again otherwise. Answers whether the application runs.
  bool StartHeldApplication(const std::optional<ImageIdentity>& sealed, Millis bootloader_after,
                            Millis application_after);

 private:
  std::vector<std::vector<std::uint8_t>> switch_reports_;
};

}  // namespace halvorn::sim
