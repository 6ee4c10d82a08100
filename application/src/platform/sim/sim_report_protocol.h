#pragma once

// The report-protocol family from the device side: a bootloader that describes its memory regions
// in an info reply and takes commands in 64-byte HID output reports, and the application-mode
// products that restart into it. Written from the device's point of view with its own decoder:
// nothing here shares code with the host's device object.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "firmware/image_marker.h"
#include "platform/sim/sim_app_device.h"

namespace halvorn::sim {

// One region as the bootloader reports it; only kind 1 has flash behind it.
struct SimRegion {
  std::uint8_t kind = 1;
  std::uint32_t first_unit = 0;
  std::uint32_t size_units = 0;
};

struct ReportProtocolOptions {
  std::uint8_t variant = 1;  // what the info reply says
  std::uint8_t unit_size = 1;
  std::uint32_t mark_unit = 0;  // the mark: 4 bytes that must read as zero for an erase to act
  std::uint8_t max_payload = 58;
  std::vector<SimRegion> regions;
};

// Misbehaviour on request.
struct ReportProtocolFaults {
  std::uint8_t info_check = 0;              // byte 57 of the info reply
  std::optional<std::uint8_t> data_length;  // every data reply claims this count
  bool mute = false;                        // takes requests, never answers
  std::optional<std::uint32_t> stuck_byte;  // byte address whose cell never programs
  std::optional<int> leave_after_writes;    // drops off the bus after this many WriteData
  bool hold_while_erasing = false;          // takes no output report until an erase is done
  // The write of Complete ends with this error; with kDisconnected the device has acted on it.
  std::optional<IoError> complete_error;
  // Raw descriptor bytes for the info reply (kind, first, size as sent), replacing the regions.
  std::optional<std::vector<std::uint8_t>> raw_descriptors;
};

// One request as the device understood it.
struct ReportProtocolRequest {
  std::uint8_t command = 0;
  std::uint32_t address = 0;
  std::uint8_t length = 0;
  std::vector<std::uint8_t> data;  // WriteData: the last `length` payload bytes
  bool operator==(const ReportProtocolRequest&) const = default;
};

// Application-mode product and its bootloader in one model. On the switch report it restarts as
// its bootloader; on Complete with a whole image in flash (RunnableApplication) it restarts in
// application mode with the identity of that image; without one it stays in the bootloader.
//
// | application product | bootloader | variant | unit | mark       |
// |---------------------|------------|---------|------|------------|
// | E06A                | E06B       | 1       | 1    | 0x081FFFF0 |
// | E073                | E072       | 2       | 2    | 0x00029FF0 |
class SimReportProtocolDevice : public SimAppModeDevice {
 public:
  enum class Mode { kApplication, kBootloader };

  SimReportProtocolDevice(SimHidIdentity application, Mode mode, ReportProtocolOptions options);

  std::vector<SimInterface> Interfaces() const override;
  SimReply HidSetFeature(std::size_t interface_index,
                         std::span<const std::uint8_t> report) override;
  SimReply HidWriteReport(std::size_t interface_index,
                          std::span<const std::uint8_t> report) override;

  // State for tests; take LockState() while the bus may be used from another thread.
  Mode mode() const { return mode_; }
  std::uint16_t bootloader_product_id() const;
  ReportProtocolOptions& options() { return options_; }
  ReportProtocolFaults& faults() { return faults_; }
  const std::vector<ReportProtocolRequest>& requests() const { return requests_; }
  // Flash of kind-1 region k, (size × unit) bytes.
  const std::vector<std::uint8_t>& flash(std::size_t k) const { return flash_.at(k); }
  std::vector<std::uint8_t>& flash(std::size_t k) { return flash_.at(k); }
  const std::vector<std::uint8_t>& mark() const { return mark_; }
  // The identity of the application in flash as the bootloader's start-up reads it: only when
  // its marker's seal checks against the region that holds it, so that an image written in part
  // or damaged never runs.
  std::optional<ImageIdentity> RunnableApplication() const;
  int erases() const { return erases_; }
  // Requests the device could not act on (bad length, address outside every region, a write
  // never closed by EndWrite).
  int rejected() const { return rejected_; }
  // Called (under the device's lock) after each request is handled; for tests.
  std::function<void(const ReportProtocolRequest&)> request_observer;

  // Timing of the restarts, on the bus's clock.
  Millis leave_after{200};
  Millis bootloader_arrives_after{1000};  // negative: the bootloader never shows
  Millis application_arrives_after{1500};
  // An erase that takes effect keeps the device busy: the next info reply waits until it is done.
  Millis erase_time{800};

 protected:
  void EnterBootloader() override;

 private:
  void Restart(Mode next, Millis on_after);
  void Handle(const ReportProtocolRequest& request, std::vector<std::uint8_t>& answer);
  // Where a byte address lives: a flash cell or a mark byte, or nowhere.
  std::uint8_t* Cell(std::uint64_t byte_address);
  void Activate();
  // WriteData is buffered until EndWrite commits it; anything else drops what is still open.
  void CommitWrites();
  void DropOpenWrites();

  Mode mode_;
  ReportProtocolOptions options_;
  ReportProtocolFaults faults_;
  std::vector<std::vector<std::uint8_t>> flash_;  // one per region; empty for other kinds
  std::vector<std::uint8_t> mark_;
  std::vector<ReportProtocolRequest> requests_;
  std::vector<ReportProtocolRequest> open_writes_;
  int erases_ = 0;
  int rejected_ = 0;
  int writes_ = 0;
  bool leaving_ = false;
  bool gone_ = false;  // left the bus for good (fault)
  Millis busy_until_{0};
  std::uint64_t generation_ = 0;
};

// The family's model of an application-mode product (E06A, E073) at `version`, or null; its
// bootloader reports `more_regions` after the product's own region.
std::shared_ptr<SimReportProtocolDevice> MakeReportProtocolProduct(
    std::uint16_t product_id, std::uint16_t version, std::vector<SimRegion> more_regions = {});

}  // namespace halvorn::sim
