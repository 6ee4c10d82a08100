/*
 * Drives the main dialog's logic over a simulated bus, with a fake view and fake message boxes
 * standing in for the window. Each test builds a DialogFixture, attaches simulated devices, calls
 * the dialog's handlers as the window would, then checks the view's fields, combo, trace lines and
 * shown boxes. A device change posts its work into the view's queue, so a test that detaches or
 * attaches must call RunPosted before the rebuild shows. The progress object is shared with the
 * engine, so setting its phase or cancel event is how a test mimics a running upgrade.
 */
#include "app/logic/main_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_dialog_view.h"
#include "support/packed_image.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The three device-side and three image-side identity fields, all expected to read empty once the
// selected device is gone.
constexpr int kIdentityFields[] = {IDC_DEVICE_VENDOR, IDC_DEVICE_PRODUCT, IDC_DEVICE_VERSION,
                                   IDC_IMAGE_VENDOR,  IDC_IMAGE_PRODUCT,  IDC_IMAGE_VERSION};

// The dialog logic over a simulated bus, with notifications handled as the window thread would:
// device changes reach the list at once, the list's posts wait in the view's queue.
struct NoPrompts final : UserPrompts {
  // Every OK/Cancel question is answered as Cancel.
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

// Members are built in declaration order, and the dialog comes last because it holds references to
// the view, boxes, device list, engine and resources above it; the engine gets an empty procedure
// table.
struct DialogFixture : test::SimFixture {
  test::FakeDialogView view;
  test::FakeMessageBoxes boxes;
  UpgradeProgress progress;
  NoPrompts prompts;
  UpgradeEngine engine{{devices, progress, bus, prompts}, {}};
  ResourceTable resources;
  CQuillmereDlg dialog{view, boxes, {devices, engine, resources}};

  // Trace lines appended since index `from`, e.g. with four lines recorded earlier, from = 4
  // yields the fifth onward; `from` must not exceed the current count.
  std::vector<std::string> TraceSince(std::size_t from) const {
    return {view.trace_lines.begin() + static_cast<long>(from), view.trace_lines.end()};
  }
};

TEST(MainDialog, InitialisationFillsTheListAndShowsTheFirstDevice) {
  DialogFixture f;
  f.Attach("E089@0x0110");
  f.Attach("E065");
  f.resources.Add("FIRMWAREIMAGE", 175, test::PackedImage(test::kTinyHexImage));
  ASSERT_TRUE(f.dialog.OnInitDialog());

  EXPECT_FALSE(f.view.IsEnabled(IDC_CANCEL));
  EXPECT_TRUE(f.view.IsEnabled(IDC_UPGRADE));
  EXPECT_TRUE(f.view.IsEnabled(IDC_DEVICE_COMBO));
  EXPECT_TRUE(f.view.button_face_background);
  EXPECT_FALSE(f.view.progress_show_text);
  EXPECT_EQ(f.view.progress_lower, 0);
  EXPECT_EQ(f.view.progress_upper, 100);
  EXPECT_THAT(f.view.combo, ElementsAre("Halvorn Vector Wireless", "Halvorn Orbit"));
  EXPECT_EQ(f.view.selection, 0);
  EXPECT_EQ(f.view.Text(IDC_DEVICE_VENDOR), "0x7A5E");
  EXPECT_EQ(f.view.Text(IDC_DEVICE_PRODUCT), "0xE089");
  EXPECT_EQ(f.view.Text(IDC_DEVICE_VERSION), "0x0110");
  EXPECT_EQ(f.view.Text(IDC_IMAGE_VERSION), "0x0111");
  EXPECT_THAT(f.view.trace_lines, ElementsAre("Rebuilding devices list", "Found 2 device(s)",
                                              "Firmware for the device is available."));
  EXPECT_THAT(f.boxes.shown, IsEmpty());
}

// The rebuild keeps index 1 while that entry still exists; once entry 2 is gone, the selection
// falls back to 0.
TEST(MainDialog, RebuildKeepsTheSelectionWhileItStillExists) {
  DialogFixture f;
  f.Attach("E065");
  f.Attach("E068");
  auto third = f.Attach("E06C");
  f.dialog.OnInitDialog();

  f.view.ComboSetSelection(1);
  f.dialog.RebuildDeviceList();
  EXPECT_EQ(f.view.selection, 1);
  EXPECT_EQ(f.view.Text(IDC_DEVICE_PRODUCT), "0xE068");

  f.view.ComboSetSelection(2);
  const std::size_t before = f.view.trace_lines.size();
  // Only posts a rebuild; without the RunPosted below, the combo would still hold three entries.
  f.bus.Detach(*third);
  f.view.RunPosted();  // the removal asked for a rebuild
  EXPECT_EQ(f.view.selection, 0);
  EXPECT_EQ(f.view.Text(IDC_DEVICE_PRODUCT), "0xE065");
  EXPECT_THAT(f.TraceSince(before),
              ElementsAre("Detected devices change", "Rebuilding devices list", "Found 2 device(s)",
                          "No upgrade available for this device."));
}

TEST(MainDialog, EmptyListExplainsWhatToDo) {
  DialogFixture f;
  f.dialog.OnInitDialog();
  EXPECT_THAT(
      f.view.trace_lines,
      ElementsAre("Rebuilding devices list", "No device", "No valid Halvorn USB device found!",
                  "If the device is already connected, then unplug and re-plug the device"));
  EXPECT_FALSE(f.view.IsEnabled(IDC_DEVICE_COMBO));
  EXPECT_FALSE(f.view.IsEnabled(IDC_UPGRADE));
}

TEST(MainDialog, DevicesThatMayNotBeOpenedAreNamedWithTheRuleToInstall) {
  DialogFixture f;
  f.Attach("hid:046D:C31C:0110:usage=1/6")->deny_access = true;  // not ours: no advice
  f.dialog.OnInitDialog();
  EXPECT_EQ(f.view.trace_lines.back(),
            "If the device is already connected, then unplug and re-plug the device");

  // Our own product that cannot be opened gets the access-denied text both as the last trace line
  // and in a message box, unlike the foreign device above.
  f.Attach("E065")->deny_access = true;
  f.dialog.RebuildDeviceList();
  EXPECT_EQ(f.view.trace_lines.back(), kAccessDeniedText);
  EXPECT_EQ(f.view.trace_lines[f.view.trace_lines.size() - 2], "No device");
  ASSERT_FALSE(f.boxes.shown.empty());
  EXPECT_EQ(f.boxes.shown.back().text, kAccessDeniedText);
  EXPECT_THAT(f.boxes.shown.back().text, ::testing::HasSubstr("70-halvorn-firmware-update.rules"));
}

TEST(MainDialog, EmptyListWhileWaitingForTheBootloaderSaysSo) {
  DialogFixture f;
  // A phase of waiting for the bootloader replaces the "no device" advice with the driver message.
  f.progress.phase = PHASE_WAITING_FOR_BOOTLOADER;
  f.dialog.OnInitDialog();
  EXPECT_THAT(f.view.trace_lines, ElementsAre("Rebuilding devices list",
                                              "Waiting for the DFU device driver to install"));
}

TEST(MainDialog, SelectingAnUnpluggedDeviceEmptiesTheFields) {
  DialogFixture f;
  auto device = f.Attach("E065");
  f.dialog.OnInitDialog();
  ASSERT_EQ(f.view.Text(IDC_DEVICE_VENDOR), "0x7A5E");
  f.bus.WatchDeviceChanges({});  // the window has not heard of the removal yet
  f.bus.Detach(*device);
  // Remembered so the check below shows the selection change leaves Upgrade as it was.
  const bool upgrade_enabled = f.view.IsEnabled(IDC_UPGRADE);
  f.dialog.OnSelectionChanged();
  for (int id : kIdentityFields) EXPECT_EQ(f.view.Text(id), "") << id;
  EXPECT_EQ(f.view.IsEnabled(IDC_UPGRADE), upgrade_enabled);
}

TEST(MainDialog, RenamingAnEntryThatTheComboDoesNotHoldChangesNothing) {
  DialogFixture f;
  f.Attach("E065");
  f.Attach("E068");
  f.dialog.OnInitDialog();
  f.view.ComboDeleteString(1);  // as when the rebuild skipped an entry whose query failed
  // The handler still returns 1 and traces the mode change, but adds no combo entry.
  EXPECT_EQ(f.dialog.OnDeviceListChanged(1, 1), 1);
  EXPECT_EQ(f.view.combo.size(), 1u);
  EXPECT_EQ(f.view.trace_lines.back(), "Device entered application mode.");
}

// Lets the enumeration's probe open one path, then refuses it: the entry is listed, but its
// details cannot be read afterwards.
class ProbedOnlyOnce final : public Platform {
 public:
  ProbedOnlyOnce(Platform& inner, std::string path) : inner_(inner), path_(std::move(path)) {}
  std::vector<std::string> EnumerateInterfaces(InterfaceClass c) override {
    return inner_.EnumerateInterfaces(c);
  }
  HidDevice OpenHid(const std::string& path, HidShare share, IoError* error) override {
    // The first open of `path_` passes (opened_ is 0), and every later open of it returns an empty
    // device; other paths always go to the inner platform.
    if (path == path_ && opened_++ > 0) return {};
    return inner_.OpenHid(path, share, error);
  }
  UsbDevice OpenUsb(const std::string& path, IoError* error) override {
    return inner_.OpenUsb(path, error);
  }
  void WatchDeviceChanges(DeviceChangeSink sink) override {
    inner_.WatchDeviceChanges(std::move(sink));
  }
  Clock& clock() override { return inner_.clock(); }

 private:
  Platform& inner_;
  std::string path_;
  int opened_ = 0;
};

TEST(MainDialog, AnUnreadableEntryKeepsItsPlaceSoNamesStayWithTheirDevices) {
  DialogFixture f;
  f.Attach("E065");
  auto middle = f.Attach("E068");
  f.Attach("E06C");
  // A separate device list, engine and dialog over the wrapper share f's view, so f.dialog is
  // never initialised here.
  ProbedOnlyOnce platform(f.bus, f.bus.PathsOf(*middle).front());
  CDeviceList devices(platform);
  UpgradeEngine engine{{devices, f.progress, platform, f.prompts}, {}};
  CQuillmereDlg dialog{f.view, f.boxes, {devices, engine, f.resources}};
  dialog.OnInitDialog();
  ASSERT_EQ(f.view.combo.size(), 3u);
  // The unreadable middle entry holds its slot with a placeholder name but is not counted: three
  // combo entries, "Found 2 device(s)".
  EXPECT_EQ(f.view.combo[1], kUnreadableEntryText);
  EXPECT_THAT(f.view.trace_lines, ::testing::Contains("Found 2 device(s)"));
  // The third name stays on the third device: selecting it shows that device's identity.
  f.view.ComboSetSelection(2);
  dialog.OnSelectionChanged();
  EXPECT_EQ(f.view.Text(IDC_DEVICE_PRODUCT), "0xE06C");
  f.view.ComboSetSelection(1);
  dialog.OnSelectionChanged();
  EXPECT_EQ(f.view.Text(IDC_DEVICE_PRODUCT), "");
  EXPECT_FALSE(f.view.IsEnabled(IDC_UPGRADE));
}

TEST(MainDialog, TraceLinesAreJoinedWithoutATrailingBreak) {
  DialogFixture f;
  f.dialog.AppendTrace("one");
  f.dialog.AppendTrace("two");
  f.dialog.AppendTrace("three");
  // Lines are joined with "\r\n" between them, so three lines give two breaks and no break after
  // the last.
  EXPECT_EQ(f.dialog.trace(), "one\r\ntwo\r\nthree");
  EXPECT_THAT(f.view.trace_lines, ElementsAre("one", "two", "three"));
}

TEST(MainDialog, AboutBoxFromTheMenuAndTheSystemMenu) {
  DialogFixture f;
  EXPECT_TRUE(f.dialog.OnSysCommand(0x0010));
  EXPECT_TRUE(f.dialog.OnSysCommand(0x0013));  // low four bits are the system's own
  // A system command outside the about entry is left to the caller, returning false.
  EXPECT_FALSE(f.dialog.OnSysCommand(0xF060));
  f.dialog.OnAbout();
  ASSERT_EQ(f.view.about_texts.size(), 3u);
  EXPECT_THAT(f.view.about_texts[0],
              ::testing::MatchesRegex("Halvorn Firmware Update\nVersion [0-9]+\\.[0-9]+\\.[0-9]+ "
                                      "\\(r[0-9]+\\)\n\n.+\\."));
}

TEST(MainDialog, CloseEmptiesTheListSoLateNotificationsPostNothing) {
  DialogFixture f;
  f.Attach("E065");
  f.dialog.OnInitDialog();
  // Closing ends the dialog with IDCANCEL and empties the device list; a device attached
  // afterwards therefore posts nothing to the view.
  f.dialog.OnCloseButton();
  EXPECT_THAT(f.view.end_results, ElementsAre(IDCANCEL));
  EXPECT_EQ(f.devices.Count(), 0u);
  f.Attach("E068");
  EXPECT_THAT(f.view.posted, IsEmpty());
}

TEST(MainDialog, CancelSignalsTheUpgradeOnlyWhenThereIsOne) {
  DialogFixture f;
  // With no upgrade in progress, cancelling neither traces nor signals anything.
  f.dialog.OnCancelButton();
  EXPECT_THAT(f.view.trace_lines, IsEmpty());

  std::shared_ptr<ManualResetEvent> event = f.clock.CreateEvent();
  f.progress.Reset();  // a job starts by waiting for its device: a cancel stops it
  f.progress.SetCancelEvent(event);
  f.dialog.OnCancelButton();
  EXPECT_TRUE(event->IsSet());
  EXPECT_THAT(f.view.trace_lines, ElementsAre("Upgrade aborted"));

  // Once the device is being opened, the procedure goes on whatever the user asks, and the
  // refused cancel is not left for a later wait to take.
  event->Reset();
  // Publishing progress 35 in the opening phase makes the next cancel be refused with
  // kCannotStopText, and the event stays reset.
  f.progress.Publish(35, PHASE_OPENING);
  f.dialog.OnCancelButton();
  EXPECT_FALSE(event->IsSet());
  EXPECT_THAT(f.view.trace_lines, ElementsAre("Upgrade aborted", kCannotStopText));

  // Escape asks too, without a trace line, and closes an idle dialog.
  f.progress.Reset();
  f.progress.SetCancelEvent(event);
  f.dialog.OnCancel();
  EXPECT_TRUE(event->IsSet());
  // Escape added no trace line: still the two from before.
  EXPECT_EQ(f.view.trace_lines.size(), 2u);
  EXPECT_THAT(f.view.end_results, ElementsAre(IDCANCEL));
}

TEST(MainDialog, TrackedDeviceKeepsItsEntryAcrossModes) {
  DialogFixture f;
  f.Attach("E065");
  auto tracked = f.Attach("E06C");
  f.dialog.OnInitDialog();
  f.view.ComboSetSelection(1);
  // Entry 1 is tracked, so its combo name survives the device leaving and returning in another
  // mode.
  f.devices.SetTrackedDevice(1);
  const std::size_t before = f.view.trace_lines.size();

  f.bus.Detach(*tracked);
  auto bootloader = f.Attach("usb:03EB:2FF4", "1-2");  // in the port the device left
  f.view.RunPosted();
  // A DFU bootloader cannot be probed for its name: the entry and identity stay as they were.
  EXPECT_THAT(f.TraceSince(before), ElementsAre("Device entered DFU mode."));
  EXPECT_EQ(f.view.combo[1], "Halvorn Orbit Lite");

  f.bus.Detach(*bootloader);
  // The upgraded application reappears in port 1-2, so the tracked entry is updated in place:
  // still two entries, selection 1, new version shown.
  auto upgraded = sim::MakeProductDevice(0xE06C, 0x0438);
  f.bus.Attach(upgraded, "1-2");
  f.view.RunPosted();
  EXPECT_THAT(f.TraceSince(before),
              ElementsAre("Device entered DFU mode.", "Device entered application mode."));
  EXPECT_EQ(f.view.combo.size(), 2u);
  EXPECT_EQ(f.view.selection, 1);
  EXPECT_EQ(f.view.Text(IDC_DEVICE_VERSION), "0x0438");
}

}  // namespace
}  // namespace halvorn
