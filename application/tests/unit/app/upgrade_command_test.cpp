// The Upgrade button and the progress timer against an engine whose procedure the test holds:
// the test writes the progress record and ticks the timer itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/logic/main_dialog.h"
#include "support/fake_dialog_view.h"
#include "support/packed_image.h"
#include "support/sim_fixture.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The box expected when a failure arrives in the opening phase and the timer had already shown
// that phase. The cases below get the generic text instead when the failing tick is the first to
// carry the opening phase.
constexpr const char* kPortMessage =
    "Error opening USB port.\nReconnect the 3D mouse to a different USB port and retry the "
    "firmware upgrade.\nIf the error persists, please contact Halvorn's Technical Support service.";

// Every OK/Cancel question is answered as Cancel, since AskOkCancel returns false.
struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

// Members are built in declaration order. The engine's initialiser calls Procedures(), which reads
// release and captures this for images, so both must stay above engine. The dialog must stay below
// the engine and resources it is given.
struct UpgradeFixture : test::SimFixture {
  test::FakeDialogView view;
  test::FakeMessageBoxes boxes;
  UpgradeProgress progress;
  NoPrompts prompts;
  // The procedures block on this promise's future until the test sets it, so the engine's worker
  // stays inside the job while the test drives the progress record by hand.
  std::promise<void> release;
  std::vector<std::vector<std::uint8_t>> images;  // what the procedure received
  UpgradeEngine engine{{devices, progress, bus, prompts}, Procedures()};
  ResourceTable resources;
  CQuillmereDlg dialog{view, boxes, {devices, engine, resources}};

  // Release comes first so that a procedure still blocked returns. The worker is then joined
  // before images and the promise it touches are destroyed.
  ~UpgradeFixture() {
    Release();
    engine.WaitForWorker();
  }

  // Every slot gets the same lambda, so whichever procedure kind the engine picks records the
  // image and blocks. A promise hands out its future only once, hence share() and a copy in each
  // lambda.
  UpgradeProcedures Procedures() {
    UpgradeProcedures procedures;
    auto released = release.get_future().share();
    for (auto& p : procedures)
      p = [this, released](UpgradeJob job, const UpgradeContext&) {
        images.push_back(job.image);
        released.wait();  // the test plays the procedure through the progress record
        return true;
      };
    return procedures;
  }
  // A second set_value throws future_error. It is swallowed so that a test may release early and
  // the destructor may release again.
  void Release() {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
  // The E065 with the image of its catalogue row, started.
  void StartUpgrade() {
    // Resource 153 is the catalogue row under which these tests expect the E065's image.
    Attach("E065");
    resources.Add("FIRMWAREIMAGE", 153, test::PackedImage(test::kTinyHexImage));
    dialog.OnInitDialog();
    dialog.OnUpgrade();
  }
  // The record fields are written directly, not queued through Publish. One call to the timer
  // handler then stands for one tick of the window's timer.
  void Tick(int percent, UpgradePhase phase, UpgradeStatus status = UPG_OK) {
    progress.percent = percent;
    progress.phase = phase;
    progress.status = status;
    dialog.OnUpgradeTimer();
  }
  // trace_lines keeps every line since the window opened, so tests slice from a size taken
  // earlier.
  std::vector<std::string> TraceFrom(std::size_t from) const {
    return {view.trace_lines.begin() + static_cast<long>(from), view.trace_lines.end()};
  }
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const auto& box : boxes.shown) texts.push_back(box.text);
    return texts;
  }
};

TEST(UpgradeCommand, StartsTheJobWithTheUnpackedImage) {
  UpgradeFixture f;
  f.StartUpgrade();
  EXPECT_TRUE(f.dialog.busy());
  EXPECT_TRUE(f.dialog.holds_image_buffer());
  // The progress timer runs at a 16 ms period while the job is busy; 0 means it is stopped.
  EXPECT_EQ(f.view.timer_period, 16);
  EXPECT_FALSE(f.view.IsEnabled(IDC_DEVICE_COMBO));
  EXPECT_FALSE(f.view.IsEnabled(IDC_UPGRADE));
  EXPECT_FALSE(f.view.IsEnabled(IDC_CLOSE));
  EXPECT_FALSE(f.view.IsEnabled(IDC_CANCEL));  // until the first tick sees the phase
  // The last two lines are the ones OnUpgrade writes before the worker runs.
  EXPECT_THAT(f.TraceFrom(3), ElementsAre("Processing HEX data", "Initiating..."));

  // Pressing again, or closing, while busy does nothing.
  f.dialog.OnUpgrade();
  f.dialog.OnCloseButton();
  f.dialog.OnCancel();
  EXPECT_THAT(f.Boxes(), IsEmpty());
  EXPECT_THAT(f.view.end_results, IsEmpty());
  EXPECT_TRUE(f.progress.CancelEvent()->IsSet());  // Escape still asks the worker to give up

  // Images is read only after the worker has been joined, so no thread still writes to it.
  f.Release();
  f.engine.WaitForWorker();
  ASSERT_EQ(f.images.size(), 1u);
  EXPECT_EQ(std::string(f.images[0].begin(), f.images[0].end()), test::kTinyHexImage);
}

TEST(UpgradeCommand, PhasesBecomeTraceLinesButtonStatesAndProgressText) {
  UpgradeFixture f;
  f.StartUpgrade();
  const std::size_t start = f.view.trace_lines.size();
  f.Tick(0, PHASE_STARTING);
  EXPECT_TRUE(f.view.IsEnabled(IDC_CANCEL));
  f.Tick(1, PHASE_WAITING_FOR_BOOTLOADER);
  f.Tick(2, PHASE_WAITING_FOR_BOOTLOADER);  // no new line within a phase
  // While waiting for the bootloader the bar shows no text; from the opening phase on, text and
  // percentage appear together.
  EXPECT_EQ(f.view.progress_text, "");
  f.Tick(35, PHASE_OPENING);
  EXPECT_EQ(f.view.progress_text, "Opening USB port 35%");
  EXPECT_TRUE(f.view.progress_show_text);
  EXPECT_TRUE(f.view.IsEnabled(IDC_CANCEL));
  f.Tick(37, PHASE_ERASING);
  // Cancel is enabled in the starting and opening phases and disabled once erasing starts.
  EXPECT_FALSE(f.view.IsEnabled(IDC_CANCEL));
  f.Tick(42, PHASE_PROGRAMMING);
  EXPECT_EQ(f.view.progress_text, "Upgrading 42%");
  EXPECT_EQ(f.view.progress_pos, 42);
  f.Tick(80, PHASE_VERIFYING);
  EXPECT_EQ(f.view.progress_text, "Verifying 80%");
  f.Tick(99, PHASE_COMPLETED);  // 99 % in the last phase is not the end yet
  EXPECT_TRUE(f.dialog.busy());
  EXPECT_EQ(f.view.progress_text, "");
  // Only 100 % in the completed phase ends the job.
  f.Tick(100, PHASE_COMPLETED);

  // There is one line per phase change, so the two waiting ticks give a single line. The completed
  // phase adds two lines: "Verification completed" at 99 % and "Device successfully upgraded." at
  // 100 %.
  EXPECT_THAT(f.TraceFrom(start),
              ElementsAre("Starting upgrade", "Installing DFU Device Driver", "Opening USB port",
                          "Erasing", "Upgrading", "Verifying", "Verification completed",
                          "Device successfully upgraded."));
  EXPECT_FALSE(f.dialog.busy());
  EXPECT_FALSE(f.dialog.holds_image_buffer());
  EXPECT_EQ(f.view.timer_period, 0);
  EXPECT_TRUE(f.view.IsEnabled(IDC_UPGRADE));
  EXPECT_TRUE(f.view.IsEnabled(IDC_CLOSE));
  EXPECT_TRUE(f.view.IsEnabled(IDC_DEVICE_COMBO));
  EXPECT_FALSE(f.view.IsEnabled(IDC_CANCEL));
  EXPECT_EQ(f.view.progress_pos, 0);
  EXPECT_FALSE(f.view.progress_show_text);
  EXPECT_THAT(f.Boxes(), IsEmpty());  // success: no box, no rebuild
}

TEST(UpgradeCommand, FailureMessageDependsOnTheLastShownPhase) {
  struct Case {
    std::vector<UpgradePhase> shown;  // phases the timer saw before the failing tick
    UpgradePhase failing_phase;
    const char* message;  // empty: no box
  } const cases[] = {
      {{}, PHASE_WAITING_FOR_BOOTLOADER, "Error while upgrading!"},  // fails before any tick
      {{PHASE_WAITING_FOR_BOOTLOADER}, PHASE_OPENING, "Error while upgrading!"},  // moved 1 -> 2
      {{PHASE_WAITING_FOR_BOOTLOADER, PHASE_OPENING}, PHASE_OPENING, kPortMessage},
      {{PHASE_OPENING, PHASE_PROGRAMMING}, PHASE_PROGRAMMING, "Error while upgrading!"},
      {{PHASE_VERIFYING, PHASE_COMPLETED}, PHASE_COMPLETED, ""},
  };
  // Each case starts from a fresh fixture, so no tracking or queued state carries over.
  for (const auto& c : cases) {
    UpgradeFixture f;
    f.StartUpgrade();
    for (UpgradePhase phase : c.shown) f.Tick(36, phase);
    const std::size_t before = f.view.trace_lines.size();
    f.Tick(36, c.failing_phase, UPG_E_DEVICE);
    // The failure is written as the first new line, with the percentage taken from the failing
    // record.
    EXPECT_EQ(f.view.trace_lines.at(before), "Error at 36%.");
    // An empty message means success in the completed phase: a failure there shows no box.
    if (*c.message == '\0')
      EXPECT_THAT(f.Boxes(), IsEmpty());
    else
      EXPECT_THAT(f.Boxes(), ElementsAre(c.message));
    EXPECT_FALSE(f.dialog.busy());
    EXPECT_FALSE(f.dialog.holds_image_buffer());
    // The list is rebuilt after every failure (and the image looked up again).
    EXPECT_EQ(f.view.trace_lines.at(before + 1), "Rebuilding devices list");
    // The image fields are filled again by the lookup that the rebuild runs.
    EXPECT_EQ(f.view.Text(IDC_IMAGE_VERSION), "0x0443");
  }
}

// What the worker publishes between two ticks is queued: every phase reaches the trace in order,
// and a failure is reported with the phase in which it happened.
TEST(UpgradeCommand, PhasesPublishedBetweenTwoTicksAreAllShown) {
  struct Case {
    std::vector<UpgradePhase> published;
    UpgradeStatus status;
    std::vector<std::string> trace;  // after "Initiating..."
    const char* message;
  } const cases[] = {
      {{PHASE_WAITING_FOR_BOOTLOADER, PHASE_OPENING},
       UPG_E_DEVICE,
       {"Installing DFU Device Driver", "Opening USB port", "Error at 36%."},
       kPortMessage},
      {{PHASE_OPENING, PHASE_ERASING, PHASE_PROGRAMMING},
       UPG_E_DEVICE,
       {"Opening USB port", "Erasing", "Upgrading", "Error at 36%."},
       "Error while upgrading!"},
      {{PHASE_WAITING_FOR_BOOTLOADER, PHASE_OPENING, PHASE_ERASING, PHASE_PROGRAMMING,
        PHASE_VERIFYING, PHASE_COMPLETED},
       UPG_OK,
       {"Installing DFU Device Driver", "Opening USB port", "Erasing", "Upgrading", "Verifying",
        "Verification completed", "Device successfully upgraded."},
       ""},
  };
  for (const auto& c : cases) {
    UpgradeFixture f;
    f.StartUpgrade();
    const std::size_t start = f.view.trace_lines.size();
    // Publish queues each phase. The single OnUpgradeTimer call below must drain the whole queue,
    // not just show the last entry.
    for (UpgradePhase phase : c.published) f.progress.Publish(36, phase);
    if (c.status != UPG_OK)
      f.progress.Fail(c.status);
    else
      f.progress.Publish(100, PHASE_COMPLETED);
    // In the first case the last queued phase before the failure is opening, so the port message
    // appears even though no tick had shown that phase before.
    f.dialog.OnUpgradeTimer();
    std::vector<std::string> trace = f.TraceFrom(start);
    trace.resize(std::min(trace.size(), c.trace.size()));  // the rebuild after a failure follows
    EXPECT_EQ(trace, c.trace);
    EXPECT_FALSE(f.dialog.busy());
    if (*c.message == '\0')
      EXPECT_THAT(f.Boxes(), IsEmpty());
    else
      EXPECT_THAT(f.Boxes(), ElementsAre(c.message));
  }
}

// Three refusals: no device listed, a listed device without a catalogue image, and an image whose
// content is neither HEX nor zip.
TEST(UpgradeCommand, ChecksBeforeStarting) {
  {
    UpgradeFixture f;
    f.dialog.OnInitDialog();
    f.dialog.OnUpgrade();
    EXPECT_THAT(f.Boxes().back(), ::testing::StartsWith("No Halvorn USB device found!\nIf the"));
  }
  {
    UpgradeFixture f;  // a device without an image
    f.Attach("E065");
    f.dialog.OnInitDialog();
    // The boxes shown by OnInitDialog for the missing image are dropped so that only the one from
    // OnUpgrade is checked.
    f.boxes.shown.clear();
    f.dialog.OnUpgrade();
    EXPECT_THAT(f.Boxes(), ElementsAre("No Firmware available !"));
  }
  {
    UpgradeFixture f;  // an image that deciphers to neither HEX nor zip
    f.Attach("E065");
    f.resources.Add("FIRMWAREIMAGE", 153, test::PackedImage("not a firmware image at all\r\n"));
    f.dialog.OnInitDialog();
    ASSERT_EQ(f.view.Text(IDC_IMAGE_PRODUCT), "0xE065");  // the lookup reads the identity only
    f.dialog.OnUpgrade();
    EXPECT_THAT(f.Boxes(), ElementsAre("Incorrect file format."));
    EXPECT_EQ(f.view.trace_lines.back(), "Incorrect file format.");
    EXPECT_FALSE(f.dialog.busy());
    EXPECT_FALSE(f.dialog.holds_image_buffer());
  }
}

TEST(UpgradeCommand, AnImageGoesOnlyToTheDeviceItWasChosenFor) {
  UpgradeFixture f;
  auto device = f.Attach("E065");
  f.resources.Add("FIRMWAREIMAGE", 153, test::PackedImage(test::kTinyHexImage));
  f.dialog.OnInitDialog();
  ASSERT_TRUE(f.view.IsEnabled(IDC_UPGRADE));
  // The detach reaches no listener, so the dialog still lists the E065. OnUpgrade must still
  // refuse it, and no image may reach a procedure.
  f.bus.WatchDeviceChanges({});  // gone, and the window has not heard of it yet
  f.bus.Detach(*device);
  f.dialog.OnUpgrade();
  EXPECT_FALSE(f.dialog.busy());
  EXPECT_TRUE(f.images.empty());
  ASSERT_EQ(f.Boxes().size(), 1u);
  EXPECT_THAT(f.Boxes()[0], ::testing::StartsWith("No Halvorn USB device found!"));
}

// An empty UpgradeProcedures set makes the engine refuse the job. The dialog reports "Failed..."
// with an error icon and releases the unpacked image.
TEST(UpgradeCommand, EngineRefusalIsReportedAndFreesTheImage) {
  test::SimFixture sim;
  test::FakeDialogView view;
  test::FakeMessageBoxes boxes;
  UpgradeProgress progress;
  NoPrompts prompts;
  UpgradeEngine engine({sim.devices, progress, sim.bus, prompts}, UpgradeProcedures{});
  ResourceTable resources;
  resources.Add("FIRMWAREIMAGE", 153, test::PackedImage(test::kTinyHexImage));
  CQuillmereDlg dialog(view, boxes, {sim.devices, engine, resources});
  sim.Attach("E065");
  dialog.OnInitDialog();
  dialog.OnUpgrade();
  EXPECT_EQ(view.trace_lines.back(), "Failed...");
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "Failed...");
  EXPECT_EQ(boxes.shown[0].icon, MessageIcon::kError);
  EXPECT_FALSE(dialog.busy());
  EXPECT_FALSE(dialog.holds_image_buffer());
}

TEST(UpgradeCommand, ReceiverIsServedByItsSuccessorsImage) {
  UpgradeFixture f;
  f.Attach("E09B");
  // Row 170 belongs to the successor 0xE09F; the E09B listed device takes its image.
  f.resources.Add("FIRMWAREIMAGE", 170, test::PackedImage(test::kTinyHexImage));
  f.dialog.OnInitDialog();
  EXPECT_EQ(f.view.Text(IDC_IMAGE_PRODUCT), "0xE09F");
  f.dialog.OnUpgrade();
  EXPECT_TRUE(f.dialog.busy());
  EXPECT_THAT(f.Boxes(), IsEmpty());
  // The relation only goes from receiver to successor, and a product always serves itself.
  EXPECT_TRUE(ImageServesProduct(0xE09B, 0xE09F));
  EXPECT_FALSE(ImageServesProduct(0xE09F, 0xE09B));
  EXPECT_TRUE(ImageServesProduct(0xE065, 0xE065));
}

TEST(FirmwareLookup, ExplainsWhyThereIsNoImage) {
  struct Case {
    const char* spec;
    bool with_resource;
    const char* trace;
  } const cases[] = {
      {"E065", true, "Firmware for the device is available."},
      {"E065", false, "No upgrade available for this device."},  // row without a resource
      {"E05D@0x0437", true, "No upgrade available for this device."},  // no row
  };
  // Each case gets a fresh fixture, because OnInitDialog's trace and boxes depend only on that
  // case's device and resources.
  for (const auto& c : cases) {
    UpgradeFixture f;
    f.Attach(c.spec);
    if (c.with_resource) {
      f.resources.Add("FIRMWAREIMAGE", 153, test::PackedImage(test::kTinyHexImage));
      // Row 149 is added too, so the third case fails for want of a catalogue row rather than for
      // want of any resource.
      f.resources.Add("FIRMWAREIMAGE", 149, test::PackedImage(test::kTinyHexImage));
    }
    f.dialog.OnInitDialog();
    EXPECT_EQ(f.view.trace_lines.back(), c.trace) << c.spec;
    const bool available = std::string(c.trace) == "Firmware for the device is available.";
    EXPECT_EQ(f.view.IsEnabled(IDC_UPGRADE), available) << c.spec;
    // A non-zero catalogue id is kept only when an image was found.
    EXPECT_EQ(f.dialog.catalogue_id() != 0, available) << c.spec;
    if (!available) {
      ASSERT_EQ(f.boxes.shown.size(), 1u);
      EXPECT_EQ(f.boxes.shown[0].text, c.trace);
      // A missing image is a warning, unlike an engine refusal, which shows an error icon.
      EXPECT_EQ(f.boxes.shown[0].icon, MessageIcon::kWarning);
    }
  }
}

}  // namespace
}  // namespace halvorn
