/*
 * Holds the main window's decisions apart from any toolkit, acting through MainDialogView,
 * MessageBoxes and the device list, engine and resources in DialogServices. Control flows from
 * OnInitDialog into RebuildDeviceList, ListDevices and ShowSelectedDevice, and
 * FindFirmwareForDevice enables Upgrade once an image fits the shown device. OnUpgrade checks the
 * cached device and image identities, unpacks the image into image_buffer_ and starts the engine.
 * The timer then feeds engine progress through ShowProgress until FinishUpgrade restores the
 * controls. Device notifications are posted to the window thread before they touch the combo, and
 * a journalled interrupted upgrade is offered whenever a rebuild happens while idle.
 */
#include "app/logic/main_dialog.h"

#include <cstdio>
#include <utility>

#include "app/logic/text_format.h"
#include "devices/device_identification.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_container.h"
#include "version.h"

namespace halvorn {
namespace {

// Device strings are read into a buffer of this many characters, terminator included.
constexpr std::size_t kDeviceStringCapacity = 255;
// A notification whose wparam equals this asks for a full rebuild, while any other non-negative
// wparam names one list index.
constexpr int kAllDevices = -1;

// These six fields are cleared together whenever the shown identity may be stale.
constexpr int kIdentityFields[] = {IDC_DEVICE_VENDOR, IDC_DEVICE_PRODUCT, IDC_DEVICE_VERSION,
                                   IDC_IMAGE_VENDOR,  IDC_IMAGE_PRODUCT,  IDC_IMAGE_VERSION};

}  // namespace

CQuillmereDlg::CQuillmereDlg(MainDialogView& view, MessageBoxes& boxes, DialogServices services)
    : view_(view), boxes_(boxes), services_(services) {}

// Upgrade and Cancel start disabled; only a successful firmware lookup or a ready interrupted
// upgrade enables Upgrade. The range 0..100 matches the percent the engine reports.
bool CQuillmereDlg::OnInitDialog() {
  view_.EnableControl(IDC_CANCEL, false);
  view_.EnableControl(IDC_UPGRADE, false);
  view_.UseButtonFaceForProgressBackground();
  view_.SetProgressShowText(false);
  view_.SetProgressRange(0, 100);
  RebuildDeviceList();
  return true;
}

// trace_ mirrors the box, with "\r\n" only between lines: appending "a" then "b" gives "a\r\nb".
void CQuillmereDlg::AppendTrace(std::string_view text) {
  if (!trace_.empty()) trace_ += "\r\n";
  trace_ += text;
  view_.AppendTraceLine(std::string(text));
}

void CQuillmereDlg::ClearIdentityFields() {
  for (int id : kIdentityFields) view_.SetControlText(id, {});
}

// The cached ids are what OnUpgrade compares with the image and what SameIdentity checks against a
// fresh descriptor.
void CQuillmereDlg::ShowDeviceIdentity(const DescriptorIdentity& identity) {
  device_vendor_id_ = identity.vendor_id;
  device_product_id_ = identity.product_id;
  device_version_ = identity.version;
  view_.SetControlText(IDC_DEVICE_VENDOR, FormatHex4(device_vendor_id_));
  view_.SetControlText(IDC_DEVICE_PRODUCT, FormatHex4(device_product_id_));
  view_.SetControlText(IDC_DEVICE_VERSION, FormatHex4(device_version_));
}

bool CQuillmereDlg::SameIdentity(const DescriptorIdentity& identity) const {
  return identity.vendor_id == device_vendor_id_ && identity.product_id == device_product_id_ &&
         identity.version == device_version_;
}

// The fields are cleared before the query, so a missing selection or a failed descriptor read
// leaves them blank. The cached ids stay as they were.
void CQuillmereDlg::ShowSelectedDevice() {
  const int selection = view_.ComboSelection();
  ClearIdentityFields();
  DeviceDescriptorImage descriptor;
  if (selection < 0 || services_.devices.GetDeviceDescriptor(static_cast<unsigned>(selection),
                                                             &descriptor) != UPG_OK)
    return;
  ShowDeviceIdentity(ReadDescriptorIdentity(descriptor));
  if (FindFirmwareForDevice() != 0) view_.EnableControl(IDC_UPGRADE, true);
}

// Answers 1 with Upgrade enabled, or 0 after tracing and showing a warning. Upgrade is disabled
// and catalogue_id_ is reset first, so every failure path leaves no stale image chosen. A device
// version of 0 skips the lookup and reports that no upgrade is available.
int CQuillmereDlg::FindFirmwareForDevice() {
  view_.EnableControl(IDC_UPGRADE, false);
  catalogue_id_ = 0;
  std::string text = "No upgrade available for this device.";
  if (device_version_ != 0) {
    catalogue_id_ = FindCatalogueId(device_product_id_, device_version_);
    // A catalogue id without a matching firmware resource counts as no firmware at all.
    if (catalogue_id_ != 0 && !services_.resources.Find(kFirmwareResourceType, catalogue_id_))
      catalogue_id_ = 0;
    std::int32_t vid = 0, pid = 0, version = 0;
    // Null buffer and length arguments ask only for the image's vendor, product and version.
    if (catalogue_id_ != 0 && UnpackFirmwareImage(services_.resources, catalogue_id_, nullptr,
                                                  nullptr, &vid, &pid, &version) == UPG_OK) {
      image_vendor_id_ = static_cast<std::uint32_t>(vid);
      image_product_id_ = static_cast<std::uint32_t>(pid);
      image_version_ = static_cast<std::uint32_t>(version);
      AppendTrace("Firmware for the device is available.");
      view_.SetControlText(IDC_IMAGE_VENDOR, FormatHex4(image_vendor_id_));
      view_.SetControlText(IDC_IMAGE_PRODUCT, FormatHex4(image_product_id_));
      view_.SetControlText(IDC_IMAGE_VERSION, FormatHex4(image_version_));
      view_.EnableControl(IDC_UPGRADE, true);
      return 1;
    }
    view_.SetControlText(IDC_IMAGE_VENDOR, {});
    view_.SetControlText(IDC_IMAGE_PRODUCT, {});
    view_.SetControlText(IDC_IMAGE_VERSION, {});
    // A catalogue entry whose image cannot be unpacked is reported as a format problem rather than
    // as no upgrade.
    if (catalogue_id_ != 0) {
      catalogue_id_ = 0;
      text = "FILE Not in HEX format!";
    }
  }
  AppendTrace(text);
  boxes_.Show(text, MessageIcon::kWarning);
  return 0;
}

// Besides an exact match, exactly one device product is allowed to take another product's image.
bool ImageServesProduct(std::uint32_t device_product_id, std::uint32_t image_product_id) {
  // The receiver E09B is served by the image of its successor E09F.
  return device_product_id == image_product_id ||
         (device_product_id == 0xE09B && image_product_id == 0xE09F);
}

// Phase PHASE_ERASING at 37 percent gives "Erasing 37%". Phases without a format give an empty
// progress text.
const char* PhaseProgressFormat(std::int32_t phase) {
  switch (phase) {
    case PHASE_OPENING:
      return "Opening USB port %i%%";
    case PHASE_ERASING:
      return "Erasing %i%%";
    case PHASE_PROGRAMMING:
      return "Upgrading %i%%";
    case PHASE_VERIFYING:
      return "Verifying %i%%";
    default:
      return "";
  }
}

// The guards run in order and each stops at its own message box. busy_ blocks a second start while
// the timer runs. A ready interrupted upgrade takes precedence over whatever the combo shows.
void CQuillmereDlg::OnUpgrade() {
  if (busy_) return;
  // The device of an interrupted upgrade waits in its bootloader: it is finished first.
  if (interrupted_.state == InterruptedUpgrade::State::kReady) {
    FinishInterruptedUpgrade();
    return;
  }
  const int selection = view_.ComboSelection();
  if (selection < 0) {
    boxes_.Show(
        "No Halvorn USB device found!\nIf the device is already connected, then unplug and "
        "re-plug the device",
        MessageIcon::kError);
    return;
  }
  // Zero means FindFirmwareForDevice found no usable image for the shown device.
  if (catalogue_id_ == 0) {
    boxes_.Show("No Firmware available !", MessageIcon::kError);
    return;
  }
  if (device_vendor_id_ != image_vendor_id_) {
    boxes_.Show("Vendor ID does not match !", MessageIcon::kError);
    return;
  }
  if (!ImageServesProduct(device_product_id_, image_product_id_)) {
    boxes_.Show("Product ID does not match !", MessageIcon::kError);
    return;
  }
  // The identity shown may be that of a device that has gone since (a failed query leaves the
  // previous one in place): the image must go only to the device it was chosen for.
  DeviceDescriptorImage descriptor;
  if (services_.devices.GetDeviceDescriptor(static_cast<unsigned>(selection), &descriptor) !=
          UPG_OK ||
      !SameIdentity(ReadDescriptorIdentity(descriptor))) {
    boxes_.Show(
        "No Halvorn USB device found!\nIf the device is already connected, then unplug and "
        "re-plug the device",
        MessageIcon::kError);
    return;
  }
  // UnpackImage reports its own failure and frees the buffer.
  if (!UnpackImage(catalogue_id_)) return;
  const auto image = image_buffer_->File();
  // The combo selection is passed as the engine's device index. The image bytes stay owned by
  // image_buffer_ until FinishUpgrade or a failed start frees them.
  StartedUpgrade(
      services_.engine.StartUpgrade(selection, static_cast<std::int32_t>(device_product_id_),
                                    static_cast<std::int32_t>(device_version_), image.data(),
                                    static_cast<std::uint32_t>(image.size())));
}

// length goes in as the buffer capacity and comes back as the unpacked size, which is stored on
// success. A buffer that could not be created is reported as an incorrect format.
bool CQuillmereDlg::UnpackImage(int catalogue_id) {
  AppendTrace("Processing HEX data");
  image_buffer_ = FirmwareFileBuffer::Create();
  std::int32_t length = kFirmwareFileBufferSize;
  std::int32_t vid = 0, pid = 0, version = 0;
  if (!image_buffer_ ||
      UnpackFirmwareImage(services_.resources, catalogue_id, image_buffer_->bytes.data(), &length,
                          &vid, &pid, &version) != UPG_OK) {
    AppendTrace("Incorrect file format.");
    boxes_.Show("Incorrect file format.", MessageIcon::kError);
    FreeImageBuffer();
    return false;
  }
  image_buffer_->length = length;
  AppendTrace("Initiating...");
  return true;
}

// On success the controls that could change the target or close the window are disabled. Cancel
// stays disabled until ShowProgress sees an early phase. On failure busy_ stays false and the
// image is freed.
void CQuillmereDlg::StartedUpgrade(UpgradeStatus started) {
  if (started == UPG_OK) {
    view_.EnableControl(IDC_DEVICE_COMBO, false);
    view_.EnableControl(IDC_UPGRADE, false);
    view_.EnableControl(IDC_CLOSE, false);
    busy_ = true;
    view_.StartTimer(kTimerPeriodMs);
    return;
  }
  AppendTrace("Failed...");
  boxes_.Show("Failed...", MessageIcon::kError);
  FreeImageBuffer();
}

// With no journal, or when the journal's upgrade is spent, this answers a default
// InterruptedUpgrade. Only the spent case clears the journal.
InterruptedUpgrade CQuillmereDlg::UnfinishedUpgrade() {
  const UpgradeJournal* journal = services_.engine.journal();
  if (journal == nullptr) return {};
  InterruptedUpgrade found =
      FindInterruptedUpgrade(*journal, services_.devices.platform(), services_.resources);
  if (found.state != InterruptedUpgrade::State::kSpent) return found;
  journal->Clear();
  return {};
}

// Runs after ListDevices has disabled Upgrade, so a ready interrupted upgrade re-enables it here.
void CQuillmereDlg::OfferInterruptedUpgrade() {
  interrupted_ = UnfinishedUpgrade();
  const std::string line = DescribeInterruptedUpgrade(interrupted_, "press Upgrade.");
  if (!line.empty()) AppendTrace(line);
  if (interrupted_.state == InterruptedUpgrade::State::kReady)
    view_.EnableControl(IDC_UPGRADE, true);
}

// interrupted_ is emptied before unpacking, so a failed unpack does not offer the same entry again
// until the next rebuild. The journal entry's image id serves as the catalogue id.
void CQuillmereDlg::FinishInterruptedUpgrade() {
  const InterruptedUpgrade interrupted = std::exchange(interrupted_, {});
  if (!UnpackImage(interrupted.entry.image_id)) return;
  StartedUpgrade(StartInterruptedUpgrade(services_.engine, services_.devices, interrupted,
                                         image_buffer_->File()));
}

// TakeChanges also fills `now` with the current state. The queued changes are shown in order, then
// the sample.
void CQuillmereDlg::OnUpgradeTimer() {
  // Phases and failures come through the queue, so none is lost between two ticks; percent
  // changes that transports make in place are sampled.
  ProgressChange now;
  // Stops at the first change that ends the upgrade, so nothing is shown after FinishUpgrade has
  // stopped the timer.
  for (const ProgressChange& change : services_.engine.progress().TakeChanges(now))
    if (!ShowProgress(change)) return;
  ShowProgress(now);
}

// The observer sees every reading, failures included, before the view changes.
bool CQuillmereDlg::ShowProgress(const ProgressChange& change) {
  const std::int32_t percent = change.percent;
  const std::int32_t phase = change.phase;
  const UpgradeStatus status = change.status;
  if (progress_observer_) progress_observer_(percent, phase);
  if (status != UPG_OK) {
    view_.SetControlText(IDC_IMAGE_VENDOR, {});
    view_.SetControlText(IDC_IMAGE_PRODUCT, {});
    view_.SetControlText(IDC_IMAGE_VERSION, {});
    char line[64];
    std::snprintf(line, sizeof line, "Error at %d%%.", percent);
    AppendTrace(line);
    std::string message = "Error while upgrading!";
    // The message depends on the phase shown before the failure, not on the failing reading. A
    // failure after completion was shown gives no box but still counts as unsuccessful.
    if (last_shown_phase_ == PHASE_OPENING)
      message =
          "Error opening USB port.\nReconnect the 3D mouse to a different USB port and retry the "
          "firmware upgrade.\nIf the error persists, please contact Halvorn's Technical Support "
          "service.";
    else if (last_shown_phase_ == PHASE_COMPLETED)
      message.clear();
    FinishUpgrade(message, status);
    return false;
  }

  // Trace lines and Cancel changes happen once per phase change, not on every tick.
  if (phase != last_shown_phase_) {
    last_shown_phase_ = phase;
    // Indexing by phase requires PHASE_STARTING through PHASE_COMPLETED to be 0 through 6, in the
    // order of these texts.
    static const char* const kTraceLines[] = {"Starting upgrade",
                                              "Installing DFU Device Driver",
                                              "Opening USB port",
                                              "Erasing",
                                              "Upgrading",
                                              "Verifying",
                                              "Verification completed"};
    // Cancel is offered in the early phases and withdrawn from erasing through verifying. Phases
    // outside both ranges leave it as it was.
    if (phase >= PHASE_STARTING && phase <= PHASE_OPENING) view_.EnableControl(IDC_CANCEL, true);
    if (phase >= PHASE_ERASING && phase <= PHASE_VERIFYING) view_.EnableControl(IDC_CANCEL, false);
    if (phase >= PHASE_STARTING && phase <= PHASE_COMPLETED) AppendTrace(kTraceLines[phase]);
  }
  const char* format = PhaseProgressFormat(phase);
  // With no format the text becomes empty, but show-text stays on until FinishUpgrade turns it
  // off.
  char text[64] = "";
  if (*format != '\0') {
    std::snprintf(text, sizeof text, format, percent);
    view_.SetProgressShowText(true);
  }
  view_.SetProgressText(text);
  view_.SetProgressPos(percent);
  // Success needs both values: PHASE_COMPLETED at 99 percent keeps the timer running.
  if (percent == 100 && phase == PHASE_COMPLETED) {
    AppendTrace("Device successfully upgraded.");
    FinishUpgrade({}, status);
    return false;
  }
  return true;
}

// Resetting last_shown_phase_ makes the next upgrade trace its first phase. busy_ is cleared
// before a possible rebuild, so that rebuild also offers an interrupted upgrade. Only failures and
// messages trigger the rebuild here.
void CQuillmereDlg::FinishUpgrade(const std::string& message, UpgradeStatus status) {
  last_shown_phase_ = kNoPhaseShown;
  last_upgrade_succeeded_ = status == UPG_OK;
  view_.EnableControl(IDC_DEVICE_COMBO, true);
  view_.EnableControl(IDC_UPGRADE, true);
  view_.EnableControl(IDC_CANCEL, false);
  view_.EnableControl(IDC_CLOSE, true);
  view_.SetProgressShowText(false);
  view_.SetProgressPos(0);
  view_.StopTimer();
  busy_ = false;
  if (!message.empty()) boxes_.Show(message, MessageIcon::kError);
  FreeImageBuffer();
  if (!message.empty() || status != UPG_OK) RebuildDeviceList();
}

// Interrupted upgrades are looked up only while no upgrade runs.
void CQuillmereDlg::RebuildDeviceList() {
  ListDevices();
  if (!busy_) OfferInterruptedUpgrade();
}

// EnumerateDevices also registers this dialog to receive WM_DEVICE_LIST_CHANGED. The previous
// selection is kept if it still exists, else the first entry is chosen.
void CQuillmereDlg::ListDevices() {
  AppendTrace("Rebuilding devices list");
  ClearIdentityFields();
  const int previous = view_.ComboSelection();
  view_.ComboReset();
  view_.EnableControl(IDC_DEVICE_COMBO, false);
  view_.EnableControl(IDC_UPGRADE, false);

  // A combo index is a list index everywhere (selection, upgrade, renaming on a device change),
  // so an entry whose details cannot be read keeps its place under a placeholder instead of
  // shifting every later name onto another device; it shows no identity and cannot be upgraded.
  unsigned count = 0;
  int readable = 0;
  if (services_.devices.EnumerateDevices(&count, this, WM_DEVICE_LIST_CHANGED) == UPG_OK) {
    for (unsigned index = 0; index < count; ++index) {
      DeviceDescriptorImage descriptor;
      std::u16string product;
      const bool read = services_.devices.GetDeviceDescriptor(index, &descriptor) == UPG_OK &&
                        services_.devices.GetDeviceString(
                            index, ReadDescriptorIdentity(descriptor).product_string_index,
                            &product, kDeviceStringCapacity) == UPG_OK;
      // With three devices where the second is unreadable, the combo shows name, placeholder, name
      // and the trace says "Found 2 device(s)".
      if (read) ++readable;
      view_.ComboAddString(read ? Utf16ToUtf8(product) : kUnreadableEntryText);
    }
  }
  // A list made only of placeholders counts as no device at all.
  if (readable == 0) view_.ComboReset();

  const int entries = view_.ComboCount();
  if (entries > 0) {
    view_.EnableControl(IDC_DEVICE_COMBO, true);
    AppendTrace("Found " + std::to_string(readable) + " device(s)");
    view_.ComboSetSelection(previous >= 0 && previous < entries ? previous : 0);
    ShowSelectedDevice();
    return;
  }
  // With no entries, the engine's phase tells a device that is changing into its bootloader apart
  // from an absent one.
  std::int32_t phase = 0;
  services_.engine.GetUpgradeStatus(nullptr, &phase, nullptr);
  if (phase == PHASE_WAITING_FOR_BOOTLOADER) {
    AppendTrace("Waiting for the DFU device driver to install");
    return;
  }
  AppendTrace("No device");
  if (services_.devices.AccessDeniedCount() > 0) {
    AppendTrace(kAccessDeniedText);
    // The access-denied box and the re-plug advice are held back while an upgrade runs.
    if (!busy_) boxes_.Show(kAccessDeniedText, MessageIcon::kError);
    return;
  }
  if (!busy_) {
    AppendTrace("No valid Halvorn USB device found!");
    AppendTrace("If the device is already connected, then unplug and re-plug the device");
  }
}

std::string CQuillmereDlg::AboutText() const {
  // snprintf truncates the text to 255 characters if the rights notice is long.
  char text[256];
  std::snprintf(text, sizeof text, "Halvorn Firmware Update\nVersion %d.%d.%d (r%d)\n\n%s.",
                version::kMajor, version::kMinor, version::kPatch, version::kBuild,
                version::kRightsNotice);
  return text;
}

bool CQuillmereDlg::OnSysCommand(unsigned command) {
  // Windows system commands use the low four bits internally, so they are masked before comparing.
  if ((command & 0xFFF0) != IDM_ABOUTBOX) return false;
  OnAbout();
  return true;
}

void CQuillmereDlg::OnAbout() {
  view_.ShowAbout(AboutText());
}

void CQuillmereDlg::OnCancelButton() {
  // No running job gives no trace line; a job that cannot stop safely gets kCannotStopText.
  switch (services_.engine.progress().RequestCancel()) {
    case CancelReply::kNoJob:
      break;
    case CancelReply::kStops:
      AppendTrace("Upgrade aborted");
      break;
    case CancelReply::kFinishing:
      AppendTrace(kCannotStopText);
      break;
  }
}

// While an upgrade runs, closing is refused and the window stays open.
void CQuillmereDlg::EndDialogIfIdle() {
  if (busy_) return;
  // Detaching first means that late device notifications post nothing to a closing window.
  services_.devices.EnumerateDevices(nullptr, nullptr, 0);
  view_.EndDialog(IDCANCEL);
}

void CQuillmereDlg::OnCloseButton() {
  EndDialogIfIdle();
}

void CQuillmereDlg::OnCancel() {
  // Unlike the Cancel button, this signals the procedure without a trace line, even though the
  // window then stays open while busy.
  services_.engine.progress().SignalCancel();
  EndDialogIfIdle();
}

void CQuillmereDlg::PostDeviceListChanged(std::uint32_t message, std::intptr_t wparam,
                                          std::intptr_t lparam) {
  // Other message ids are dropped. The lambda captures `this` and runs later on the window thread.
  if (message != WM_DEVICE_LIST_CHANGED) return;
  view_.Post([this, wparam, lparam] { OnDeviceListChanged(wparam, lparam); });
}

// Any wparam other than kAllDevices is handled only with lparam 1 and a non-negative index; every
// other pair is ignored. The answer is always 1.
long CQuillmereDlg::OnDeviceListChanged(std::intptr_t wparam, std::intptr_t lparam) {
  if (wparam == kAllDevices) {
    AppendTrace("Detected devices change");
    RebuildDeviceList();
    return 1;
  }
  if (lparam != 1 || wparam < 0) return 1;
  const int selection = view_.ComboSelection();
  const auto index = static_cast<unsigned>(wparam);
  DeviceDescriptorImage descriptor;
  if (services_.devices.GetDeviceDescriptor(index, &descriptor) != UPG_OK) return 1;
  const DescriptorIdentity identity = ReadDescriptorIdentity(descriptor);
  const bool upgrade_mode = IsUpgradeModeIdentity(identity.vendor_id, identity.product_id);
  AppendTrace(upgrade_mode ? "Device entered DFU mode." : "Device entered application mode.");
  // Back after the upgrade ended: the journal of its upgrade has served.
  if (!upgrade_mode && !busy_) (void)UnfinishedUpgrade();
  std::u16string product;
  if (services_.devices.GetDeviceString(index, identity.product_string_index, &product,
                                        kDeviceStringCapacity) != UPG_OK)
    return 1;
  // An entry that arrived after the last rebuild has no combo entry to rename yet.
  if (static_cast<int>(index) >= view_.ComboCount()) return 1;
  view_.ComboDeleteString(static_cast<int>(index));
  view_.ComboInsertString(static_cast<int>(index), Utf16ToUtf8(product));
  if (static_cast<int>(index) == selection) {
    view_.ComboSetSelection(selection);
    ShowDeviceIdentity(identity);
  }
  return 1;
}

}  // namespace halvorn
