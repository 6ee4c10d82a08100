#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/logic/dialog_view.h"
#include "devices/device_list.h"
#include "firmware/image_unpack.h"
#include "transport/seam/program_resources.h"
#include "upgrade/upgrade_engine.h"
#include "upgrade/upgrade_recovery.h"

namespace halvorn {

// What the main dialog works with; owned by the application, outliving the dialog.
struct DialogServices {
  CDeviceList& devices;
  UpgradeEngine& engine;
  const ProgramResources& resources;
};

// Said when the maker's devices are attached but this user may not open them.
inline constexpr const char* kAccessDeniedText =
    "Access to the Halvorn device was denied. Install the udev rule "
    "70-halvorn-firmware-update.rules (see the README), then unplug and re-plug the device.";

// Shown in the device list for an entry whose identity or product string cannot be read.
inline constexpr const char* kUnreadableEntryText = "(device details unreadable)";

// Said when Cancel comes after the procedure has stopped honouring it: breaking off a write could
// leave the device without working firmware.
inline constexpr const char* kCannotStopText =
    "The upgrade can no longer be stopped safely and is finishing.";

// Whether an image of `image_product_id` may be written into a device of `device_product_id`.
bool ImageServesProduct(std::uint32_t device_product_id, std::uint32_t image_product_id);

// Progress-bar text of each phase that shows one ("%i" is the percent), empty for the others.
const char* PhaseProgressFormat(std::int32_t phase);

// The rules of the main window, free of any toolkit: the view shows, this decides.
class CQuillmereDlg : public DeviceListOwner {
 public:
  CQuillmereDlg(MainDialogView& view, MessageBoxes& boxes, DialogServices services);

  bool OnInitDialog();
  void AppendTrace(std::string_view text);
  void ShowSelectedDevice();
  void RebuildDeviceList();
  int FindFirmwareForDevice();
  void OnUpgrade();
  void OnUpgradeTimer();

  void OnSelectionChanged() { ShowSelectedDevice(); }
  // Answers whether the command was the About item (others go to the toolkit's default).
  bool OnSysCommand(unsigned command);
  void OnAbout();
  void OnCancelButton();
  void OnCloseButton();
  void OnCancel();  // Escape key and the window's close box

  // DeviceListOwner: queued to the window thread, never handled inline.
  void PostDeviceListChanged(std::uint32_t message, std::intptr_t wparam,
                             std::intptr_t lparam) override;
  // Handler of WM_DEVICE_LIST_CHANGED; answers 1.
  long OnDeviceListChanged(std::intptr_t wparam, std::intptr_t lparam);

  std::string AboutText() const;
  const std::string& trace() const { return trace_; }
  bool busy() const { return busy_; }
  bool holds_image_buffer() const { return image_buffer_ != nullptr; }
  // Whether the last upgrade that the timer saw to its end succeeded.
  bool last_upgrade_succeeded() const { return last_upgrade_succeeded_; }
  int catalogue_id() const { return catalogue_id_; }
  // Called with every percent and phase the timer shows, queued phases included (for the
  // command line's machine-readable output).
  void OnProgressShown(std::function<void(std::int32_t percent, std::int32_t phase)> observer) {
    progress_observer_ = std::move(observer);
  }
  // Whether Upgrade would now finish an interrupted upgrade.
  bool interrupted_upgrade_ready() const {
    return interrupted_.state == InterruptedUpgrade::State::kReady;
  }

 private:
  // Shows one snapshot of the progress as a tick does; answers false once the upgrade has ended.
  bool ShowProgress(const ProgressChange& change);
  void ClearIdentityFields();
  void FinishUpgrade(const std::string& message, UpgradeStatus status);
  void FreeImageBuffer() { image_buffer_.reset(); }
  void ShowDeviceIdentity(const DescriptorIdentity& identity);
  bool SameIdentity(const DescriptorIdentity& identity) const;
  void EndDialogIfIdle();
  void ListDevices();
  // Unpacks a catalogue image into the image buffer; on failure says so and frees it.
  bool UnpackImage(int catalogue_id);
  // The controls follow the engine's answer to a start.
  void StartedUpgrade(UpgradeStatus started);
  void OfferInterruptedUpgrade();
  void FinishInterruptedUpgrade();
  // The upgrade the journal records, unless its device is back in its application at its port:
  // then the journal has served and is cleared.
  InterruptedUpgrade UnfinishedUpgrade();

  MainDialogView& view_;
  MessageBoxes& boxes_;
  DialogServices services_;

  int catalogue_id_ = 0;
  bool busy_ = false;
  std::uint32_t device_vendor_id_ = 0;
  std::uint32_t device_product_id_ = 0;
  std::uint32_t device_version_ = 0;
  std::uint32_t image_vendor_id_ = 0;
  std::uint32_t image_product_id_ = 0;
  std::uint32_t image_version_ = 0;
  std::unique_ptr<FirmwareFileBuffer> image_buffer_;  // owned while an upgrade runs
  InterruptedUpgrade interrupted_;                    // as the last rebuild found it
  std::int32_t last_shown_phase_ = kNoPhaseShown;
  bool last_upgrade_succeeded_ = false;
  std::function<void(std::int32_t, std::int32_t)> progress_observer_;
  std::string trace_;  // the trace box's whole text, lines joined by "\r\n"

  static constexpr std::int32_t kNoPhaseShown = 255;
  // One frame: the worker signals phase changes at once; the timer samples in-place percent.
  static constexpr int kTimerPeriodMs = 16;
};

}  // namespace halvorn
