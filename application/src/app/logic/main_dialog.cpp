#include "app/logic/main_dialog.h"

#include <cstdio>

#include "app/logic/text_format.h"
#include "devices/device_identification.h"
#include "version.h"

namespace halvorn {
namespace {

// Device strings are read into a buffer of this many characters, terminator included.
constexpr std::size_t kDeviceStringCapacity = 255;
constexpr int kAllDevices = -1;

constexpr int kIdentityFields[] = {IDC_DEVICE_VENDOR, IDC_DEVICE_PRODUCT, IDC_DEVICE_VERSION,
                                   IDC_IMAGE_VENDOR,  IDC_IMAGE_PRODUCT,  IDC_IMAGE_VERSION};

}  // namespace

CQuillmereDlg::CQuillmereDlg(MainDialogView& view, MessageBoxes& boxes, DialogServices services)
    : view_(view), boxes_(boxes), services_(services) {}

bool CQuillmereDlg::OnInitDialog() {
  view_.EnableControl(IDC_CANCEL, false);
  view_.EnableControl(IDC_UPGRADE, false);
  view_.UseButtonFaceForProgressBackground();
  view_.SetProgressShowText(false);
  view_.SetProgressRange(0, 100);
  RebuildDeviceList();
  return true;
}

void CQuillmereDlg::AppendTrace(std::string_view text) {
  if (!trace_.empty()) trace_ += "\r\n";
  trace_ += text;
  view_.AppendTraceLine(std::string(text));
}

void CQuillmereDlg::ClearIdentityFields() {
  for (int id : kIdentityFields) view_.SetControlText(id, {});
}

void CQuillmereDlg::ShowDeviceIdentity(const DescriptorIdentity& identity) {
  device_vendor_id_ = identity.vendor_id;
  device_product_id_ = identity.product_id;
  device_version_ = identity.version;
  view_.SetControlText(IDC_DEVICE_VENDOR, FormatHex4(device_vendor_id_));
  view_.SetControlText(IDC_DEVICE_PRODUCT, FormatHex4(device_product_id_));
  view_.SetControlText(IDC_DEVICE_VERSION, FormatHex4(device_version_));
}

void CQuillmereDlg::ShowSelectedDevice() {
  const int selection = view_.ComboSelection();
  ClearIdentityFields();
  DeviceDescriptorImage descriptor;
  if (selection < 0 ||
      services_.devices.GetDeviceDescriptor(static_cast<unsigned>(selection), &descriptor) != UPG_OK)
    return;
  ShowDeviceIdentity(ReadDescriptorIdentity(descriptor));
  if (FindFirmwareForDevice() != 0) view_.EnableControl(IDC_UPGRADE, true);
}

int CQuillmereDlg::FindFirmwareForDevice() {
  // The firmware catalogue is not part of the program yet: no device has an image.
  view_.EnableControl(IDC_UPGRADE, false);
  catalogue_id_ = 0;
  return 0;
}

void CQuillmereDlg::RebuildDeviceList() {
  AppendTrace("Rebuilding devices list");
  ClearIdentityFields();
  const int previous = view_.ComboSelection();
  view_.ComboReset();
  view_.EnableControl(IDC_DEVICE_COMBO, false);
  view_.EnableControl(IDC_UPGRADE, false);

  unsigned count = 0;
  if (services_.devices.EnumerateDevices(&count, this, WM_DEVICE_LIST_CHANGED) == UPG_OK) {
    for (unsigned index = 0; index < count; ++index) {
      DeviceDescriptorImage descriptor;
      std::u16string product;
      if (services_.devices.GetDeviceDescriptor(index, &descriptor) != UPG_OK) continue;
      const unsigned string_index = ReadDescriptorIdentity(descriptor).product_string_index;
      if (services_.devices.GetDeviceString(index, string_index, &product, kDeviceStringCapacity) !=
          UPG_OK)
        continue;
      view_.ComboAddString(Utf16ToUtf8(product));
    }
  }

  const int entries = view_.ComboCount();
  if (entries > 0) {
    view_.EnableControl(IDC_DEVICE_COMBO, true);
    AppendTrace("Found " + std::to_string(entries) + " device(s)");
    view_.ComboSetSelection(previous >= 0 && previous < entries ? previous : 0);
    ShowSelectedDevice();
    return;
  }
  std::int32_t phase = 0;
  services_.progress.GetUpgradeStatus(nullptr, &phase, nullptr);
  if (phase == PHASE_WAITING_FOR_BOOTLOADER) {
    AppendTrace("Waiting for the DFU device driver to install");
    return;
  }
  AppendTrace("No device");
  if (!busy_) {
    AppendTrace("No valid Halvorn USB device found!");
    AppendTrace("If the device is already connected, then unplug and re-plug the device");
  }
}

std::string CQuillmereDlg::AboutText() const {
  char text[256];
  std::snprintf(text, sizeof text, "Halvorn Firmware Update\nVersion %d.%d.%d (r%d)\n\n%s.",
                version::kMajor, version::kMinor, version::kPatch, version::kBuild,
                version::kRightsNotice);
  return text;
}

bool CQuillmereDlg::OnSysCommand(unsigned command) {
  if ((command & 0xFFF0) != IDM_ABOUTBOX) return false;
  OnAbout();
  return true;
}

void CQuillmereDlg::OnAbout() { view_.ShowAbout(AboutText()); }

void CQuillmereDlg::OnCancelButton() {
  if (services_.progress.SignalCancel()) AppendTrace("Upgrade aborted");
}

void CQuillmereDlg::EndDialogIfIdle() {
  if (busy_) return;
  // Detaching first means that late device notifications post nothing to a closing window.
  services_.devices.EnumerateDevices(nullptr, nullptr, 0);
  view_.EndDialog(IDCANCEL);
}

void CQuillmereDlg::OnCloseButton() { EndDialogIfIdle(); }

void CQuillmereDlg::OnCancel() {
  services_.progress.SignalCancel();
  EndDialogIfIdle();
}

void CQuillmereDlg::PostDeviceListChanged(std::uint32_t message, std::intptr_t wparam,
                                          std::intptr_t lparam) {
  if (message != WM_DEVICE_LIST_CHANGED) return;
  view_.Post([this, wparam, lparam] { OnDeviceListChanged(wparam, lparam); });
}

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
  AppendTrace(IsUpgradeModeIdentity(identity.vendor_id, identity.product_id)
                  ? "Device entered DFU mode."
                  : "Device entered application mode.");
  std::u16string product;
  if (services_.devices.GetDeviceString(index, identity.product_string_index, &product,
                                        kDeviceStringCapacity) != UPG_OK)
    return 1;
  view_.ComboDeleteString(static_cast<int>(index));
  view_.ComboInsertString(static_cast<int>(index), Utf16ToUtf8(product));
  if (static_cast<int>(index) == selection) {
    view_.ComboSetSelection(selection);
    ShowDeviceIdentity(identity);
  }
  return 1;
}

}  // namespace halvorn
