#pragma once

// The package family from the device side: a bootloader that takes a firmware package as a
// command object (init packet) and data objects (firmware), SLIP-framed, in 64-byte HID reports,
// and the application-mode products that restart into it. Written from the device's point of
// view with its own SLIP decoder and CRC: nothing here shares code with the host's transport.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/sim/sim_app_device.h"

namespace halvorn::sim {

// What the bootloader keeps in flash: it survives restarts, so a later session can resume.
struct SecureDfuStore {
  std::vector<std::uint8_t> command;   // bytes received for the command object
  std::uint32_t command_size = 0;      // size given when it was created
  bool command_executed = false;       // the init packet was accepted
  std::vector<std::uint8_t> firmware;  // bytes received for data objects, in order
  std::uint32_t firmware_crc = 0;      // CRC of `firmware` as stored (a fault may damage it)
  std::uint32_t executed = 0;          // bytes of firmware in executed objects
  std::uint32_t executed_crc = 0;      // CRC of those bytes, where a new object starts from
  std::uint32_t object_start = 0;      // where the current data object begins
  std::uint32_t object_size = 0;       // its size; kept after execute
  bool object_open = false;            // created and not executed: data may be written into it
};

struct SecureDfuOptions {
  std::uint16_t mtu = 64;  // one report holds any write packet the host builds for it
  std::uint32_t command_max_size = 512;
  std::uint32_t data_max_size = 4096;  // one flash page
};

// Misbehaviour on request.
struct SecureDfuFaults {
  // After this many object-data bytes (counted from the session's start) the device drops off the
  // bus. It comes back in application mode, with its old firmware and its objects kept, after
  // `replug_after`; a negative value leaves it off the bus until the test attaches it again.
  std::optional<std::uint64_t> unplug_after_bytes;
  Millis replug_after{-1};
  // The next response to this opcode is changed: `reply_length_delta` bytes longer (zeros) or
  // shorter, and/or given this result byte. Cleared once used.
  std::optional<std::uint8_t> reply_opcode;
  int reply_length_delta = 0;
  std::optional<std::uint8_t> reply_result;
  // The device takes requests but never answers.
  bool mute = false;
  // The stored CRC of the data object is damaged when the host next selects it (once), as a
  // flash fault would; creating an object starts again from the CRC of the executed objects.
  bool damage_stored_crc = false;
};

// One request as the device understood it.
struct SecureDfuRequest {
  int session = 0;  // counts bootloader sessions (device arrivals as bootloader), from 1
  std::uint8_t opcode = 0;
  std::uint8_t type = 0;     // select / create: object type; write: the type written to
  std::uint32_t value = 0;   // create: size; receipt interval; ping id
  std::uint32_t offset = 0;  // write: where its first byte landed in the object type's data
  std::uint32_t length = 0;  // write: data bytes
};

// Device-side protocol engine, independent of the carrier (HID reports or a plain byte stream).
// It decodes SLIP, answers requests and keeps the store; the carrier moves the bytes.
class SecureDfuTarget {
 public:
  explicit SecureDfuTarget(SecureDfuOptions options = {}) : options_(options) {}

  // Forgets everything of the last connection (decoder, receipt interval, counters), keeps the
  // store. Called when the bootloader starts.
  void StartSession();
  // Feeds one received byte; true when it ended a packet. Encoded answers go to `out`.
  bool Feed(std::uint8_t byte, std::vector<std::uint8_t>& out);

  // Set by the execute that completes the image the init packet's seal describes (length and
  // CRC-32 of everything executed). Nothing else makes the device take an image into use.
  bool image_complete() const { return image_complete_; }
  // Unplug fault threshold reached.
  bool unplug_due() const { return unplug_due_; }

  SecureDfuStore& store() { return store_; }
  SecureDfuOptions& options() { return options_; }
  SecureDfuFaults& faults() { return faults_; }
  const std::vector<SecureDfuRequest>& requests() const { return requests_; }
  int session() const { return session_; }
  // Write packets whose SLIP form was longer than the MTU the device reported (dropped).
  int mtu_violations() const { return mtu_violations_; }
  // Called (under the device's lock) after each request is handled; for tests.
  std::function<void(const SecureDfuRequest&)> request_observer;

  // Clears the store after the image has been taken into use.
  void ConsumeImage();

 private:
  void Handle(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);
  void Reply(std::uint8_t opcode, std::uint8_t result, std::span<const std::uint8_t> payload,
             std::vector<std::uint8_t>& out);
  std::uint8_t Create(std::uint8_t type, std::uint32_t size);
  void Write(std::span<const std::uint8_t> data, SecureDfuRequest& request,
             std::vector<std::uint8_t>& out);
  std::uint8_t Execute();
  std::uint8_t CheckImage();
  void ChecksumPayload(std::vector<std::uint8_t>& payload) const;

  enum class Decode { kNormal, kEscape, kDiscard };

  SecureDfuOptions options_;
  SecureDfuFaults faults_;
  SecureDfuStore store_;
  std::vector<SecureDfuRequest> requests_;
  int session_ = 0;
  // Connection state, reset by StartSession.
  Decode decode_ = Decode::kNormal;
  std::vector<std::uint8_t> packet_;
  std::size_t wire_length_ = 0;  // encoded bytes of the packet being received, END included
  std::uint8_t current_type_ = 0;
  std::uint16_t receipt_interval_ = 0;
  std::uint16_t writes_since_receipt_ = 0;
  std::uint64_t session_data_bytes_ = 0;
  bool image_complete_ = false;
  bool unplug_due_ = false;
  int mtu_violations_ = 0;
};

// Application-mode product of the family and its bootloader in one model. On the switch report it
// restarts as its bootloader; once the image its init packet describes has been executed whole
// and checked it restarts in application mode, taking the identity (product id and version) that
// the image's marker carries. Objects stay in the store across restarts. Bootloader identities:
//
// | application product | bootloader |
// |---------------------|------------|
// | E06F                | E06E       |
// | E071                | E070       |
// | E09F                | E096       |
// | E09C                | E099       |
// | E09B, E089          | E09A       |
class SimSecureDfuDevice : public SimAppModeDevice {
 public:
  enum class Mode { kApplication, kBootloader };

  SimSecureDfuDevice(SimHidIdentity application, Mode mode, SecureDfuOptions options = {});

  std::vector<SimInterface> Interfaces() const override;
  SimReply HidSetFeature(std::size_t interface_index,
                         std::span<const std::uint8_t> report) override;
  SimReply HidWriteReport(std::size_t interface_index,
                          std::span<const std::uint8_t> report) override;

  // State for tests; take LockState() while the bus may be used from another thread.
  Mode mode() const { return mode_; }
  std::uint16_t bootloader_product_id() const;
  SecureDfuTarget& target() { return target_; }

  // Timing of the restarts, on the bus's clock.
  // From the request that causes a restart to leaving the bus: the answer reaches the host first.
  Millis leave_after{200};
  Millis bootloader_arrives_after{1000};
  Millis application_arrives_after{1500};  // negative: the device never comes back
  Millis inactivity_timeout{120000};       // idle bootloader restarts into the application

 protected:
  void EnterBootloader() override;

 private:
  void Restart(Mode next, Millis on_after);
  void AfterRequest();
  void Activate();
  void WatchInactivity(std::uint64_t generation, Millis delay);

  Mode mode_;
  SecureDfuTarget target_;
  std::uint64_t generation_ = 0;  // bumped on every mode change: stale timers do nothing
  Millis last_request_{0};
  bool leaving_ = false;  // a restart is under way; requests are not taken any more
};

// The family's model of an application-mode product at `version`, or null when the product (at
// that version) is not of the family.
std::shared_ptr<SimSecureDfuDevice> MakeSecureDfuProduct(std::uint16_t product_id,
                                                         std::uint16_t version);
// A device that is in its bootloader already (product id of a bootloader; version of the
// application it would return to).
std::shared_ptr<SimSecureDfuDevice> MakeSecureDfuBootloader(std::uint16_t bootloader_product_id,
                                                            std::uint16_t application_version,
                                                            SecureDfuOptions options = {});

}  // namespace halvorn::sim
