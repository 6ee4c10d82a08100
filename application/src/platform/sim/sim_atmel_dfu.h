#pragma once

// Simulated Atmel DFU bootloaders (vendor 0x03EB, product 0x2FF3 or 0x2FF4) and the application-
// mode products that restart into them. Written from the device side, with a decoder of its own:
//
// DFU 1.1 class requests the bootloader takes (wIndex 0 = its only interface; wValue is ignored):
//
// | bmRequestType | bRequest       | data stage                                          |
// |---------------|----------------|-----------------------------------------------------|
// | 0x21          | 1 DNLOAD       | a command block, or nothing (ends a "start" command) |
// | 0xA1          | 2 UPLOAD       | data a read command prepared                        |
// | 0xA1          | 3 GETSTATUS    | 6 bytes: bStatus, bwPollTimeout[3], bState, iString  |
// | 0x21          | 4 CLRSTATUS    | none                                                |
// | 0xA1          | 5 GETSTATE     | 1 byte: bState                                      |
// | 0x21          | 6 ABORT        | none                                                |
//
// Command blocks (first byte = command group; addresses 16-bit big-endian, inclusive):
//
// | bytes                          | effect                                                  |
// |--------------------------------|---------------------------------------------------------|
// | 01 00 SA SA EA EA ... data ... | program flash; data at offset 32 + SA mod 32, then 16    |
// |                                | bytes of suffix room; bits can only be cleared          |
// | 03 00 SA SA EA EA              | read flash: the range waits for UPLOAD                  |
// | 03 01 SA SA EA EA              | blank check: OK, or errCHECK_ERASED and the first used  |
// |                                | address (2 bytes) waiting for UPLOAD                     |
// | 04 00 FF                       | chip erase of the application section (busy a while)    |
// | 04 03 00 / 04 03 01 AA AA      | start the application once an empty DNLOAD follows      |
// | 05 GG II                       | configuration byte GG/II waits for UPLOAD               |
// | 06 03 00 PP                    | select 64 KiB flash page PP (only 0 exists)             |
//
// Anything else stalls and leaves the bootloader in dfuERROR / errSTALLEDPKT until CLRSTATUS.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "firmware/image_marker.h"
#include "platform/sim/sim_app_device.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_device.h"

namespace halvorn::sim {

// The bootloader's state machine and flash, without any notion of a bus.
class AtmelDfuTarget {
 public:
  explicit AtmelDfuTarget(std::uint16_t product_id);

  // One control request on endpoint 0.
  SimReply Control(const UsbSetupPacket& setup, std::span<std::uint8_t> data);
  // The USB device interface the bootloader enumerates with.
  SimInterface UsbInterface() const;
  // Back to dfuIDLE with nothing pending, as after a reset.
  void Reset();

  std::uint16_t product_id() const { return product_id_; }
  std::size_t flash_size() const { return flash_.size(); }
  std::size_t application_limit() const { return application_limit_; }
  std::vector<std::uint8_t>& flash() { return flash_; }
  const std::vector<std::uint8_t>& flash() const { return flash_; }
  // The identity of the application in flash, read the way the part's start-up reads it: only
  // when its marker's seal checks against what flash holds, so a half-written or damaged image
  // never runs as the new application.
  std::optional<ImageIdentity> RunnableApplication() const;
  std::uint8_t state() const { return state_; }
  std::uint8_t status() const { return status_; }
  std::size_t erase_count() const { return erase_count_; }
  std::size_t request_count() const { return request_count_; }

  // Called (under the device's state lock) when the empty DNLOAD after a start command completed.
  std::function<void()> on_start_application;
  // Called for every control request before it is answered (tests watch the host's progress).
  std::function<void(const UsbSetupPacket&, std::span<const std::uint8_t>)> on_request;

  // How long the part takes: every request's time on the bus, and the flash writing of a
  // program block (four 128-byte pages on these parts). Zero unless a model sets them.
  Millis request_time{0};
  Millis program_time{0};

  // Faults on request.
  struct Faults {
    std::size_t erase_busy_answers = 3;  // GETSTATUS answers "not done" this often per erase
    bool erase_busy_forever = false;
    std::size_t never_complete_request = 0;   // this control request (1-based) never completes
    bool wrong_signature = false;             // answers the other part's product name/revision
    std::optional<std::uint16_t> stuck_cell;  // this flash address keeps its erased value
    std::size_t short_upload = 0;             // this UPLOAD (1-based) answers one byte short
    Millis answer_delay{0};                   // every answer takes this long
  } faults;

 private:
  SimReply Out(const UsbSetupPacket& setup, std::span<const std::uint8_t> data);
  SimReply In(const UsbSetupPacket& setup, std::span<std::uint8_t> data);
  SimReply Command(std::span<const std::uint8_t> block);
  SimReply Program(std::span<const std::uint8_t> block);
  SimReply Read(std::span<const std::uint8_t> block);
  SimReply Upload(std::span<std::uint8_t> data);
  SimReply GetStatus(std::span<std::uint8_t> data);
  SimReply Stall();
  std::optional<std::uint8_t> ConfigByte(std::uint8_t group, std::uint8_t index) const;

  const std::uint16_t product_id_;
  std::size_t application_limit_;
  std::vector<std::uint8_t> flash_;
  std::uint8_t state_;
  std::uint8_t status_;
  std::vector<std::uint8_t> pending_upload_;
  bool erasing_ = false;
  std::size_t busy_answers_ = 0;
  bool start_armed_ = false;
  std::size_t erase_count_ = 0;
  std::size_t request_count_ = 0;
  std::size_t upload_count_ = 0;
};

// A bootloader alone on the bus. Started, it resets: it drops off the bus and, having no
// application to run, comes back as itself.
class SimAtmelDfuBootloader final : public SimDevice {
 public:
  explicit SimAtmelDfuBootloader(std::uint16_t product_id);
  std::vector<SimInterface> Interfaces() const override { return {target_.UsbInterface()}; }
  SimReply UsbControl(const UsbSetupPacket& setup, std::span<std::uint8_t> data) override;

  AtmelDfuTarget& target() { return target_; }
  std::size_t starts() const { return starts_; }

 private:
  AtmelDfuTarget target_;
  std::size_t starts_ = 0;
};

// The bootloader an application-mode product of the family restarts into, by its firmware
// version. 0xE06C ships with either; this is the default its model takes.
std::uint16_t AtmelBootloaderOf(std::uint16_t product_id, std::uint16_t version);
bool IsAtmelFamilyProduct(std::uint16_t product_id);

// An application-mode product of the family. The switch report restarts it into its bootloader
// (a Corvane, 0xE087, at version 0x100 or below has no such command: the user restarts it by
// hand, see RestartByHand). Started from the bootloader, it comes back in application mode with
// the version of the sealed image its flash now holds whole (AtmelDfuTarget::RunnableApplication);
// without such an image of its own product it comes back as its bootloader.
class SimAtmelProduct final : public SimAppModeDevice {
 public:
  SimAtmelProduct(SimHidIdentity identity, std::uint16_t bootloader_product_id);

  std::vector<SimInterface> Interfaces() const override;
  SimReply UsbControl(const UsbSetupPacket& setup, std::span<std::uint8_t> data) override;

  // The user unplugs the device and plugs it in again with the "Ring Menu" button held.
  void RestartByHand();
  bool SwitchesOnCommand() const;

  bool in_bootloader() const { return in_bootloader_; }
  std::uint16_t version() const { return identity_.version; }
  AtmelDfuTarget& bootloader() { return bootloader_; }

  // How long the restarts take on the bus (the bootloader's arrival includes the driver set-up).
  Millis drop_after{100};
  Millis bootloader_after{1500};
  Millis application_after{1500};

 protected:
  void EnterBootloader() override;

 private:
  void StartApplication();

  AtmelDfuTarget bootloader_;
  bool in_bootloader_ = false;
};

// The model of a product of the family at `version`, or null for any other product id. Its
// bootloader takes the time a real part takes (2 ms a request, 18 ms more a program block), so
// that the demo shows every phase.
std::shared_ptr<SimDevice> MakeAtmelFamilyDevice(std::uint16_t product_id, std::uint16_t version);

// Restarts by hand every product on the bus that can only be restarted so (the user following
// the on-screen procedure). Answers how many were restarted.
int RestartByHandOnBus(SimBus& bus);

}  // namespace halvorn::sim
