// An upgrade cut short leaves its device in its bootloader and its journal behind; the next start
// of the program finishes it, from the window's Upgrade or from --recover, and only in the
// bootloader the journal names. Real procedures on the engine's worker, in virtual time; the
// window takes device changes as they come.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>

#include "app/logic/command_line.h"
#include "app/logic/console_upgrade.h"
#include "app/logic/main_dialog.h"
#include "devices/device_identification.h"
#include "firmware/demo_image_layout.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_pipe_receiver.h"
#include "platform/sim/sim_report_protocol.h"
#include "platform/sim/sim_secure_dfu.h"
#include "platform/sim/sim_two_image.h"
#include "support/atmel_test_image.h"
#include "support/fake_dialog_view.h"
#include "support/package_test_image.h"
#include "support/packed_image.h"
#include "support/pipe_test_image.h"
#include "support/region_test_image.h"
#include "support/sim_fixture.h"
#include "upgrade/bootloader_dfu_upgrade.h"
#include "upgrade/package_upgrade.h"
#include "upgrade/pipe_upgrade.h"
#include "upgrade/report_protocol_upgrade.h"
#include "upgrade/two_image_upgrade.h"
#include "upgrade/upgrade_journal.h"

namespace halvorn {
namespace {

using test::PackageFor;

using Bytes = std::vector<std::uint8_t>;
using ::testing::Contains;
using ::testing::HasSubstr;

std::string FreshJournalFile() {
  static int counter = 0;
  const std::string folder = ::testing::TempDir() + "halvorn-journal-" +
                             std::to_string(::getpid()) + "-" + std::to_string(++counter);
  return folder + "/upgrade";
}

// One device of a family at index 0 (port 1-1) with its catalogue image; the engine journals.
struct RecoveryFixture : test::SimFixture {
  UpgradeProgress progress;
  PromptRelay prompts;
  ResourceTable resources;
  UpgradeJournal journal{FreshJournalFile()};
  UpgradeProcedures procedures = [] {
    UpgradeProcedures p;
    p[static_cast<std::size_t>(UpgradeProcedureKind::kBootloaderDfu)] = BootloaderDfuUpgrade;
    p[static_cast<std::size_t>(UpgradeProcedureKind::kPackage)] = PackageUpgrade;
    p[static_cast<std::size_t>(UpgradeProcedureKind::kReportProtocol)] = ReportProtocolUpgrade;
    p[static_cast<std::size_t>(UpgradeProcedureKind::kPipe)] = PipeUpgrade;
    p[static_cast<std::size_t>(UpgradeProcedureKind::kTwoImage)] = TwoImageUpgrade;
    return p;
  }();
  UpgradeEngine engine{{devices, progress, bus, prompts}, procedures};
  std::uint16_t product = 0, version = 0;
  Bytes image;
  std::size_t listed = 1;  // the device's entries in the list

  RecoveryFixture() { engine.SetJournal(&journal); }

  // A first run that fails once the bootloader has been written to.
  UpgradeStatus FirstRun() {
    EXPECT_EQ(Enumerate(), listed);
    EXPECT_EQ(engine.StartUpgrade(0, product, version, image.data(),
                                  static_cast<std::uint32_t>(image.size())),
              UPG_OK);
    engine.WaitForWorker();
    UpgradeStatus status = UPG_OK;
    progress.GetUpgradeStatus(nullptr, nullptr, &status);
    // The program ends: nothing of its list survives.
    devices.EnumerateDevices(nullptr, nullptr, 0);
    return status;
  }
  std::string FinishFromWindow() {
    test::FakeDialogView view;
    test::FakeMessageBoxes boxes;
    CQuillmereDlg dialog(view, boxes, {devices, engine, resources});
    dialog.OnInitDialog();
    const std::string offered = view.trace_lines.back();
    EXPECT_TRUE(view.IsEnabled(IDC_UPGRADE));
    dialog.OnUpgrade();
    EXPECT_TRUE(dialog.busy());
    engine.WaitForWorker();
    view.RunPosted();
    dialog.OnUpgradeTimer();
    EXPECT_TRUE(dialog.last_upgrade_succeeded()) << ::testing::PrintToString(view.trace_lines);
    devices.EnumerateDevices(nullptr, nullptr, 0);
    return offered;
  }
  // The window opened again: it reads the journal as a new start of the program does.
  void OpenWindow() {
    test::FakeDialogView view;
    test::FakeMessageBoxes boxes;
    CQuillmereDlg dialog(view, boxes, {devices, engine, resources});
    dialog.OnInitDialog();
    devices.EnumerateDevices(nullptr, nullptr, 0);
  }
  std::string FinishFromCommandLine() {
    std::ostringstream out, err;
    ConsoleUpgradeOptions options;
    options.recover = true;
    EXPECT_EQ(RunConsoleUpgrade({devices, engine, resources}, bus, prompts, options, out, err), 0)
        << err.str();
    return out.str();
  }
  std::string ListText() {
    std::ostringstream out, err;
    PrintDeviceList(devices, resources, false, out, err, &journal);
    return out.str();
  }

  // Bootloaders that must never be spoken to, each with the count of requests it has taken.
  std::vector<std::function<std::size_t()>> bystanders;
  void AttachAtmelBootloader(const std::string& port) {
    auto bootloader = std::make_shared<sim::SimAtmelDfuBootloader>(0x2FF4);
    bus.Attach(bootloader, port);
    bystanders.push_back([bootloader] { return bootloader->target().request_count(); });
  }
  // The bootloader that `application` (E06A or E073) restarts into.
  void AttachReportProtocolBootloader(std::uint16_t application, const std::string& port) {
    auto bootloader = std::make_shared<sim::SimReportProtocolDevice>(
        sim::ProductIdentity(*sim::FindSimProduct(application), 0x0100),
        sim::SimReportProtocolDevice::Mode::kBootloader, sim::ReportProtocolOptions{});
    bus.Attach(bootloader, port);
    bystanders.push_back([bootloader] { return bootloader->requests().size(); });
  }
  void AttachPipeBootloader(const std::string& port) {
    auto bootloader = std::make_shared<sim::SimPipeReceiver>(
        sim::ProductIdentity(*sim::FindSimProduct(0xE089), 0x0105), true);
    bus.Attach(bootloader, port);
    bystanders.push_back([bootloader] { return bootloader->bootloader().received().size(); });
  }
};

// An Atmel bootloader whose first program block after the erase (DNLOAD, command 01) never
// completes, and the same bootloader mended.
void NeverCompleteTheFirstProgramBlock(sim::AtmelDfuTarget& target) {
  target.on_request = [&target](const UsbSetupPacket& setup, std::span<const std::uint8_t> data) {
    if (setup.request == 1 && !data.empty() && data[0] == 0x01 && target.erase_count() == 1)
      target.faults.never_complete_request = target.request_count();
  };
}
void AnswerEveryRequest(sim::AtmelDfuTarget& target) {
  target.on_request = nullptr;
  target.faults.never_complete_request = 0;
}

struct AtmelRecovery : RecoveryFixture {
  std::shared_ptr<sim::SimAtmelProduct> device;
  AtmelRecovery() {
    product = 0xE065;
    version = 0x0440;
    device = std::static_pointer_cast<sim::SimAtmelProduct>(
        sim::MakeAtmelFamilyDevice(product, version));
    bus.Attach(device);
    image = test::TextBytes(
        test::IntelHexText(test::AtmelFirmware(0x2A00, {kMakerVendorId, product, 0x0443})));
    resources.Add("FIRMWAREIMAGE", FindCatalogueId(product, version), test::PackedImage(image));
    NeverCompleteTheFirstProgramBlock(device->bootloader());
  }
  void Repair() {
    auto state = device->LockState();
    AnswerEveryRequest(device->bootloader());
  }
  bool Upgraded() {
    clock.Sleep(Millis(5000));
    return !device->in_bootloader() && device->version() == 0x0443;
  }
};

struct PackageRecovery : RecoveryFixture {
  std::shared_ptr<sim::SimSecureDfuDevice> device;
  PackageRecovery() {
    product = 0xE09F;
    version = 0x0201;
    device = sim::MakeSecureDfuProduct(product, version);
    bus.Attach(device);
    image = PackageFor({kMakerVendorId, 0xE09F, 0x0203});
    resources.Add("FIRMWAREIMAGE", FindCatalogueId(product, version), test::PackedImage(image));
    // Mid-transfer the device stops answering.
    sim::SecureDfuTarget& target = device->target();
    target.request_observer = [&target](const sim::SecureDfuRequest& request) {
      if (request.offset + request.length > 5000) target.faults().mute = true;
    };
  }
  void Repair() {
    auto state = device->LockState();
    device->target().request_observer = nullptr;
    device->target().faults().mute = false;
  }
  bool Upgraded() {
    clock.Sleep(Millis(5000));
    return device->mode() == sim::SimSecureDfuDevice::Mode::kApplication &&
           device->Interfaces().back().attributes.version == 0x0203;
  }
};

struct ReportProtocolRecovery : RecoveryFixture {
  std::shared_ptr<sim::SimReportProtocolDevice> device;
  ReportProtocolRecovery() {
    product = 0xE06A;
    version = 0x0440;
    device = sim::MakeReportProtocolProduct(product, version);
    bus.Attach(device);
    const auto map = *demo_layout::ReportProtocolMapFor(product);
    image = test::Bytes(test::RegionHexText(
        {{map.region_first_unit * map.unit_size,
          test::RegionFirmware(map, 0x2000, {kMakerVendorId, product, 0x0446})}}));
    resources.Add("FIRMWAREIMAGE", FindCatalogueId(product, version), test::PackedImage(image));
    // Erased, then gone from the bus a few writes into programming.
    device->faults().leave_after_writes = 20;
  }
  void Repair() {
    EXPECT_EQ(device->erases(), 1);
    // The user plugs it in again, into the same port: it comes back as its bootloader.
    clock.Sleep(Millis(1000));
    bus.Attach(device);
  }
  bool Upgraded() {
    clock.Sleep(Millis(5000));
    auto state = device->LockState();
    return device->mode() == sim::SimReportProtocolDevice::Mode::kApplication &&
           device->identity().version == 0x0446;
  }
};

struct PipeRecovery : RecoveryFixture {
  std::shared_ptr<sim::SimPipeReceiver> device;
  PipeRecovery() {
    product = 0xE089;
    version = 0x0105;
    device = sim::MakePipeReceiver(product, version);
    bus.Attach(device);
    image = test::PipeHexText(test::PipeFirmware({0, 1, 2, 33}, {kMakerVendorId, product, 0x0106}));
    resources.Add("FIRMWAREIMAGE", FindCatalogueId(product, version), test::PackedImage(image));
    // Erased, then gone from the bus when told to write the third block.
    device->bootloader().faults.leave_at_block = 2;
  }
  void Repair() {
    {
      auto state = device->LockState();
      EXPECT_EQ(device->bootloader().erase_count(), 1u);
      device->bootloader().faults.leave_at_block.reset();
      device->bootloader().Reset();  // plugging it in again restarts it
    }
    clock.Sleep(Millis(1000));
    bus.Attach(device);
  }
  bool Upgraded() {
    clock.Sleep(Millis(5000));
    auto state = device->LockState();
    return !device->in_bootloader() && device->version() == 0x0106;
  }
};

struct TwoImageRecovery : RecoveryFixture {
  std::shared_ptr<sim::SimTwoImageProduct> device;
  TwoImageRecovery() {
    product = 0xE088;
    version = 0x0121;
    listed = 2;  // both its collections take the upgrade
    device = sim::MakeTwoImageProduct(product, version);
    bus.Attach(device);
    const Bytes core_text = test::TextBytes(test::IntelHexText(Bytes(3000, 0x5A), 0x2000));
    const Bytes usb_text = test::TextBytes(
        test::IntelHexText(test::AtmelFirmware(0x1800, {kMakerVendorId, product, 0x0123})));
    const std::vector<ZipEntrySource> entries = {{TwoImageCoreEntry(product), core_text},
                                                 {TwoImageUsbEntry(product), usb_text}};
    EXPECT_TRUE(CreateZipArchive(entries, image));
    resources.Add("FIRMWAREIMAGE", FindCatalogueId(product, version), test::PackedImage(image));
    // The core part is written; the USB part's bootloader is cut.
    NeverCompleteTheFirstProgramBlock(device->bootloader());
  }
  void Repair() {
    auto state = device->LockState();
    EXPECT_EQ(device->core().state(), sim::LegacyDfuCoreTarget::State::kValid);
    core_packets = device->core().packets();
    AnswerEveryRequest(device->bootloader());
  }
  bool Upgraded() {
    clock.Sleep(Millis(5000));
    auto state = device->LockState();
    // Finishing writes the USB part only: the core part was taken once.
    return !device->in_bootloader() && device->version() == 0x0123 &&
           device->core().packets() == core_packets && device->bootloader().erase_count() == 2;
  }
  std::size_t core_packets = 0;
};

// The command line handles device changes on its own loop in real time, while the worker runs in
// virtual time: a procedure that waits for the device to come back cannot be run through it here.
template <typename Fixture>
void FinishesFrom(std::initializer_list<bool> front_ends, UpgradeStatus first_failure,
                  const char* family) {
  for (const bool window : front_ends) {
    SCOPED_TRACE(window ? "window" : "command line");
    Fixture f;
    ASSERT_EQ(f.FirstRun(), first_failure);
    UpgradeJournalEntry entry;
    ASSERT_EQ(f.journal.Read(entry), UpgradeJournal::ReadResult::kFound);
    EXPECT_EQ(entry.product_id, f.product);
    EXPECT_EQ(entry.location, "1-1");
    EXPECT_STREQ(FamilyName(entry.family), family);
    f.Repair();

    char offer[100];
    std::snprintf(offer, sizeof offer,
                  "An interrupted upgrade of device 0x%04X can be finished: ", f.product);
    EXPECT_THAT(f.ListText(), HasSubstr(std::string(offer) + "run with --recover."));
    if (window)
      EXPECT_EQ(f.FinishFromWindow(), std::string(offer) + "press Upgrade.");
    else
      EXPECT_THAT(f.FinishFromCommandLine(), HasSubstr(offer));
    EXPECT_TRUE(f.Upgraded());
    // Once the device is seen back in its application at its port, the journal has served.
    f.engine.WaitForWorker();
    f.OpenWindow();
    EXPECT_EQ(f.journal.Read(entry), UpgradeJournal::ReadResult::kNone);
  }
}

TEST(InterruptedUpgrade, AtmelUpgradeCutAfterEraseIsFinished) {
  FinishesFrom<AtmelRecovery>({true, false}, UPG_E_DEVICE, "atmel-dfu");
}

TEST(InterruptedUpgrade, PackageUpgradeCutMidTransferIsFinished) {
  FinishesFrom<PackageRecovery>({true}, UPG_E_PACKAGE, "package");
}

TEST(InterruptedUpgrade, ReportProtocolUpgradeCutMidProgrammingIsFinished) {
  FinishesFrom<ReportProtocolRecovery>({true, false}, UPG_E_DEVICE, "report-protocol");
}

TEST(InterruptedUpgrade, PipeUpgradeCutMidProgrammingIsFinished) {
  FinishesFrom<PipeRecovery>({true, false}, UPG_E_DEVICE, "pipe");
}

TEST(InterruptedUpgrade, TwoImageUpgradeCutInTheUsbPartIsFinished) {
  FinishesFrom<TwoImageRecovery>({true, false}, UPG_E_DEVICE, "two-image");
}

// The new application's start is lost: the upgrade ends in success (the start's outcome is not
// looked at), but the device waits in its bootloader. Its journal stays, and finishes it.
TEST(InterruptedUpgrade, AnAtmelDeviceThatDidNotStartIsFinishedAfterItsSuccess) {
  AtmelRecovery f;
  sim::AtmelDfuTarget& target = f.device->bootloader();
  target.on_request = [&target](const UsbSetupPacket& setup, std::span<const std::uint8_t> data) {
    if (setup.request == 1 && data.size() == 3 && data[0] == 0x04 && data[1] == 0x03)
      target.faults.never_complete_request = target.request_count();
  };
  ASSERT_EQ(f.FirstRun(), UPG_OK);
  f.clock.Sleep(Millis(5000));
  EXPECT_TRUE(f.device->in_bootloader());
  f.Repair();
  EXPECT_EQ(f.FinishFromWindow(),
            "An interrupted upgrade of device 0xE065 can be finished: press Upgrade.");
  EXPECT_TRUE(f.Upgraded());
  f.OpenWindow();
  UpgradeJournalEntry entry;
  EXPECT_EQ(f.journal.Read(entry), UpgradeJournal::ReadResult::kNone);
}

// Cut while its core part is written, the device still runs its application: nothing is recorded
// and nothing can be offered, since the record is what says the core part is complete.
TEST(InterruptedUpgrade, TwoImageUpgradeCutInTheCorePartLeavesNoRecord) {
  TwoImageRecovery f;
  {
    auto state = f.device->LockState();
    f.device->faults.failing_report = 40;
  }
  ASSERT_EQ(f.FirstRun(), UPG_E_DEVICE);
  UpgradeJournalEntry entry;
  EXPECT_EQ(f.journal.Read(entry), UpgradeJournal::ReadResult::kNone);
  auto state = f.device->LockState();
  EXPECT_FALSE(f.device->in_bootloader());
  EXPECT_EQ(f.device->bootloader().erase_count(), 0u);
}

// Only the bootloader the journal names is ever offered: of its family, in its port, with an
// image the program still carries; a damaged journal is reported and left alone.
TEST(InterruptedUpgrade, NothingButTheJournalledBootloaderIsOffered) {
  struct Row {
    const char* name;
    std::function<void(RecoveryFixture&)> arrange;
    std::string said;  // in the list's text; empty: nothing
  } const rows[] = {
      {"no journal", [](RecoveryFixture&) {}, ""},
      {"bootloader in another port",
       [](RecoveryFixture& f) {
         f.journal.Record({0xE065, 0x0440, 153, UpgradeProcedureKind::kBootloaderDfu, "1-4", 1});
       },
       ""},
      {"bootloader of another family",
       [](RecoveryFixture& f) {
         f.resources.Add("FIRMWAREIMAGE", 170, test::PackedImage(test::kTinyHexImage));
         f.journal.Record({0xE09F, 0x0201, 170, UpgradeProcedureKind::kPackage, "1-1", 1});
       },
       ""},
      {"image no longer carried",
       [](RecoveryFixture& f) {
         f.journal.Record({0xE065, 0x0440, 999, UpgradeProcedureKind::kBootloaderDfu, "1-1", 1});
       },
       "An interrupted upgrade of device 0xE065 cannot be finished: its firmware image is no "
       "longer available."},
      {"damaged journal",
       [](RecoveryFixture& f) {
         f.journal.Record({0xE065, 0x0440, 153, UpgradeProcedureKind::kBootloaderDfu, "1-1", 1});
         std::FILE* file = std::fopen(f.journal.file().c_str(), "a");
         std::fputs("image=154\n", file);
         std::fclose(file);
       },
       "The record of an interrupted upgrade is damaged and was not used."},
      {"report-protocol bootloader in another port",
       [](RecoveryFixture& f) {
         f.AttachReportProtocolBootloader(0xE06A, "1-4");
         f.resources.Add("FIRMWAREIMAGE", 156, test::PackedImage(test::kTinyHexImage));
         f.journal.Record({0xE06A, 0x0440, 156, UpgradeProcedureKind::kReportProtocol, "1-1", 1});
       },
       ""},
      {"another product's report-protocol bootloader in the port",
       [](RecoveryFixture& f) {
         f.AttachReportProtocolBootloader(0xE073, "1-2");
         f.resources.Add("FIRMWAREIMAGE", 156, test::PackedImage(test::kTinyHexImage));
         f.journal.Record({0xE06A, 0x0440, 156, UpgradeProcedureKind::kReportProtocol, "1-2", 1});
       },
       ""},
      {"pipe bootloader in another port",
       [](RecoveryFixture& f) {
         f.AttachPipeBootloader("1-4");
         f.resources.Add("FIRMWAREIMAGE", 157, test::PackedImage(test::kTinyHexImage));
         f.journal.Record({0xE089, 0x0105, 157, UpgradeProcedureKind::kPipe, "1-1", 1});
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecoveryFixture f;
    f.AttachAtmelBootloader("1-1");
    f.resources.Add("FIRMWAREIMAGE", 153, test::PackedImage(test::kTinyHexImage));
    row.arrange(f);

    const std::string listed = f.ListText();
    if (row.said.empty())
      EXPECT_EQ(listed, "");
    else
      EXPECT_EQ(listed, row.said + "\n");
    test::FakeDialogView view;
    test::FakeMessageBoxes boxes;
    CQuillmereDlg dialog(view, boxes, {f.devices, f.engine, f.resources});
    dialog.OnInitDialog();
    EXPECT_FALSE(dialog.interrupted_upgrade_ready());
    dialog.OnUpgrade();
    EXPECT_FALSE(dialog.busy());
    std::ostringstream out, err;
    ConsoleUpgradeOptions options;
    options.recover = true;
    EXPECT_EQ(
        RunConsoleUpgrade({f.devices, f.engine, f.resources}, f.bus, f.prompts, options, out, err),
        1);
    EXPECT_THAT(err.str(), HasSubstr("No interrupted upgrade can be finished."));
    for (const auto& requests : f.bystanders) EXPECT_EQ(requests(), 0u);  // never spoken to
  }
}

}  // namespace
}  // namespace halvorn
