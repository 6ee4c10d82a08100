// One table of device and user faults across the upgrade families. Each cell runs a family's
// procedure against its simulated device in virtual time, with one fault injected, and states where
// the upgrade must end (percent, phase, status), whether the device took the image, and that
// afterwards the worker has ended and the device list is usable again: nothing tracked, a fresh
// enumeration shows what is on the bus, and each entry opens. A family joins with a rig and a
// column; a cell that does not apply to a family says why.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "devices/device_identification.h"
#include "firmware/demo_image_layout.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_secure_dfu.h"
#include "support/atmel_test_image.h"
#include "support/package_test_image.h"
#include "support/sim_fixture.h"
#include "transport/atmel_dfu_device.h"
#include "upgrade/bootloader_dfu_upgrade.h"
#include "upgrade/package_upgrade.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Snapshot = std::tuple<int, int, UpgradeStatus>;

// Long enough for every restart a device began to finish (a device that came back from an unplug
// included), well short of the idle time-out of a bootloader left waiting.
constexpr Millis kSettle{10000};

// The user in front of the manual-restart prompt.
struct ScriptedUser final : UserPrompts {
  bool answer_ok = true;
  bool AskOkCancel(const std::string&, const std::string&) override { return answer_ok; }
};

// A family's device on a simulated bus, and its procedure run on the test thread as the engine's
// worker would run it.
class Rig : public test::SimFixture {
 public:
  UpgradeProgress progress;
  ScriptedUser user;
  UpgradeContext context{devices, progress, bus, user};
  Bytes image;                           // what the job carries
  std::shared_ptr<sim::SimDevice> twin;  // another unit of the same product, once attached

  virtual ~Rig() = default;
  virtual bool Run() = 0;
  // Whether the device holds the image's firmware.
  virtual bool TookImage() = 0;
  virtual std::shared_ptr<sim::SimDevice> MakeTwin() = 0;

  void AttachTwinAt(Millis when) {
    twin = MakeTwin();
    clock.Schedule(when, [this] { bus.Attach(twin); });
  }
  void CancelAt(Millis when) {
    clock.Schedule(when, [this] { progress.SignalCancel(); });
  }
  Snapshot Outcome() const {
    std::int32_t percent = -1, phase = -1;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    return {percent, phase, status};
  }
  bool Opens(const std::string& path) {
    if (path.find("USB#") != std::string::npos) return bus.OpenUsb(path).IsOpen();
    return bus.OpenHid(path, HidShare::kExclusive).IsOpen();
  }

 protected:
  void BeginJob() {
    progress.SetCancelEvent(clock.CreateEvent());
    progress.RegisterWorker();
  }
};

// The Atmel family: an E065 that restarts into the 32 KiB part, with the part's real timing.
class AtmelRig final : public Rig {
 public:
  std::shared_ptr<sim::SimAtmelProduct> device;
  std::uint16_t product_id = 0xE065;
  std::uint16_t version = 0x0440;
  Bytes firmware;

  AtmelRig() { Plug(product_id, version); }

  // Puts another product (version) in the device's place.
  void Plug(std::uint16_t pid, std::uint16_t ver) {
    if (device) bus.Detach(*device);
    product_id = pid;
    version = ver;
    device = std::static_pointer_cast<sim::SimAtmelProduct>(sim::MakeAtmelFamilyDevice(pid, ver));
    bus.Attach(device);
    Enumerate();
    firmware = test::AtmelFirmware(
        0x2A00, {sim::FindSimProduct(pid)->vendor_id, pid, static_cast<std::uint16_t>(ver + 0x10)});
    image = test::TextBytes(test::IntelHexText(firmware));
  }
  sim::AtmelDfuTarget& part() { return device->bootloader(); }

  // Calls `fault` at every bootloader request, before the part answers it.
  void OnRequest(std::function<void(const UsbSetupPacket&, std::span<const std::uint8_t>)> fault) {
    part().on_request = std::move(fault);
  }
  // The request for which `match` first holds never completes.
  void HangAt(std::function<bool(const UsbSetupPacket&, std::span<const std::uint8_t>)> match) {
    OnRequest([this, match = std::move(match), done = false](
                  const UsbSetupPacket& setup, std::span<const std::uint8_t> data) mutable {
      if (done || !match(setup, data)) return;
      done = true;
      part().faults.never_complete_request = part().request_count();
    });
  }
  // The device is unplugged as the `block`th program block goes out, and plugged in again.
  void UnplugAtBlock(int block) {
    OnRequest([this, block, blocks = 0](const UsbSetupPacket& setup,
                                        std::span<const std::uint8_t> data) mutable {
      if (setup.request == atmel_dfu::kRequestDnload && !data.empty() &&
          data[0] == atmel_dfu::kCommandProgram && ++blocks == block)
        bus.Restart(*device, Millis(0), Millis(3000));
    });
  }

  bool Run() override {
    BeginJob();
    return BootloaderDfuUpgrade(UpgradeJob{0, product_id, version, image, {}}, context);
  }
  bool TookImage() override {
    const auto flash = std::span<const std::uint8_t>(part().flash()).first(firmware.size());
    return std::ranges::equal(flash, firmware);
  }
  std::shared_ptr<sim::SimDevice> MakeTwin() override {
    return sim::MakeAtmelFamilyDevice(product_id, version);
  }
};

// The package family: an E09F whose bootloader takes a package of an init packet and three data
// objects (4096, 4096, 1808 bytes).
class PackageRig final : public Rig {
 public:
  static constexpr std::uint16_t kProduct = 0xE09F;
  static constexpr std::uint16_t kVersion = 0x0201;
  static constexpr std::uint16_t kNewVersion = 0x0203;
  static constexpr std::uint32_t kInitSize = 136;
  static constexpr std::uint32_t kFirmwareSize = 10000;
  std::shared_ptr<sim::SimSecureDfuDevice> device = sim::MakeSecureDfuProduct(kProduct, kVersion);

  PackageRig() {
    bus.Attach(device);
    Enumerate();
    image = test::PackageFor({kMakerVendorId, kProduct, kNewVersion});
  }
  sim::SecureDfuTarget& target() { return device->target(); }

  // Calls `fault` after each request the bootloader handled.
  void OnRequest(std::function<void(const sim::SecureDfuRequest&)> fault) {
    target().request_observer = std::move(fault);
  }
  // The device stops answering once `match` holds for a request: the next request times out.
  void MuteAfter(std::function<bool(const sim::SecureDfuRequest&)> match) {
    OnRequest([this, match = std::move(match)](const sim::SecureDfuRequest& r) {
      if (match(r)) target().faults().mute = true;
    });
  }
  void UnplugAfterData(std::uint32_t firmware_bytes) {
    target().faults().unplug_after_bytes = kInitSize + firmware_bytes;
    target().faults().replug_after = Millis(3000);
  }

  bool Run() override {
    BeginJob();
    return PackageUpgrade(UpgradeJob{0, kProduct, kVersion, image, {}}, context);
  }
  bool TookImage() override {
    return device->Interfaces().back().attributes.version == kNewVersion;
  }
  std::shared_ptr<sim::SimDevice> MakeTwin() override {
    return sim::MakeSecureDfuProduct(kProduct, kVersion);
  }
};

AtmelRig& Atmel(Rig& rig) {
  return static_cast<AtmelRig&>(rig);
}
PackageRig& Package(Rig& rig) {
  return static_cast<PackageRig&>(rig);
}

enum class After { kApplication, kBootloader, kGone };

// One cell of the matrix.
struct Cell {
  std::function<void(Rig&)> arrange;  // injects the fault; empty when the cell does not apply
  Snapshot end;
  std::string why;  // why the cell does not apply
  bool took_image = false;
  After after = After::kBootloader;  // where the device is once it has settled
  std::function<void(Rig&)> check;   // further expectations

  Cell Leaving(After where) && {
    after = where;
    return std::move(*this);
  }
  Cell TakingImage(bool taken) && {
    took_image = taken;
    return std::move(*this);
  }
  Cell Checking(std::function<void(Rig&)> c) && {
    check = std::move(c);
    return std::move(*this);
  }
};

Cell Ends(Snapshot end, std::function<void(Rig&)> arrange) {
  Cell cell;
  cell.arrange = std::move(arrange);
  cell.end = end;
  cell.took_image = std::get<2>(end) == UPG_OK;
  cell.after = cell.took_image ? After::kApplication : After::kBootloader;
  return cell;
}
Cell NotApplicable(std::string why) {
  Cell cell;
  cell.why = std::move(why);
  return cell;
}

constexpr Snapshot kCompleted{100, PHASE_COMPLETED, UPG_OK};

enum class Family { kAtmel, kPackage };

struct FaultRow {
  const char* name;
  Cell atmel;
  Cell package;
  const Cell& column(Family family) const { return family == Family::kAtmel ? atmel : package; }
};

bool IsProgramBlock(const UsbSetupPacket& setup, std::span<const std::uint8_t> data) {
  return setup.request == atmel_dfu::kRequestDnload && !data.empty() &&
         data[0] == atmel_dfu::kCommandProgram;
}

constexpr std::uint8_t kOpCreate = 0x01, kOpReceipt = 0x02, kOpChecksum = 0x03, kOpWrite = 0x08;
constexpr std::uint8_t kDataObject = 2;

const std::vector<FaultRow>& Rows() {
  static const std::vector<FaultRow> rows = {
      {"SwitchRequestTimesOut",
       // The device restarts before its answer can come: the request ends with the device gone,
       // which counts as accepted, and the search finds the bootloader.
       Ends(kCompleted, [](Rig& r) { Atmel(r).device->switch_answer_delay = Millis(60000); }),
       Ends(kCompleted, [](Rig& r) { Package(r).device->switch_answer_delay = Millis(60000); })},
      {"FirstBootloaderRequestTimesOut",
       Ends({35, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).HangAt([](const UsbSetupPacket& s, auto) {
                return s.request == atmel_dfu::kRequestGetStatus;
              });
            }),
       Ends({11, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) { Package(r).target().faults().mute = true; })},
      {"ObjectSetUpTimesOut",
       Ends({37, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).HangAt([](const UsbSetupPacket& s, std::span<const std::uint8_t> d) {
                return s.request == atmel_dfu::kRequestDnload && d.size() == 3 &&
                       d[0] == atmel_dfu::kCommandChip && d[1] == atmel_dfu::kChipErase;
              });
            }),
       Ends({15, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) {
              // The data object's select is the last answer.
              Package(r).MuteAfter([](const sim::SecureDfuRequest& q) {
                return q.opcode == 0x06 && q.type == kDataObject;
              });
            })},
      {"DataWriteTimesOut",
       Ends({49, PHASE_PROGRAMMING, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).HangAt(
                  [blocks = 0](const UsbSetupPacket& s, std::span<const std::uint8_t> d) mutable {
                    return IsProgramBlock(s, d) && ++blocks == 6;
                  });
            }),
       NotApplicable("write packets get no answer and the model takes every output report; a "
                     "device that stops listening shows at the checksum that follows")},
      {"ReadBackTimesOut",
       Ends({80, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).HangAt([&r](const UsbSetupPacket& s, auto) {
                return s.request == atmel_dfu::kRequestUpload &&
                       r.progress.phase == PHASE_VERIFYING;
              });
            })
           .TakingImage(true),
       Ends({45, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) {
              // Silent from the last write of the second data object on: its checksum times out.
              Package(r).MuteAfter([](const sim::SecureDfuRequest& q) {
                return q.opcode == kOpWrite && q.type == kDataObject &&
                       q.offset + q.length == 2 * 4096;
              });
            })},
      {"StatusQueryTimesOut",
       Ends({37, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).HangAt([&r](const UsbSetupPacket& s, auto) {
                return s.request == atmel_dfu::kRequestGetStatus &&
                       r.progress.phase == PHASE_ERASING;
              });
            }),
       Ends({13, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) {
              // The first select, of the command object, goes unanswered.
              Package(r).MuteAfter(
                  [](const sim::SecureDfuRequest& q) { return q.opcode == kOpReceipt; });
            })},
      {"CommitTimesOut",
       // The part resets as it starts, often before it answers: the start is not judged. Here it
       // never started, and waits in its bootloader with the image written.
       Ends(kCompleted,
            [](Rig& r) {
              Atmel(r).HangAt([](const UsbSetupPacket& s, std::span<const std::uint8_t> d) {
                return s.request == atmel_dfu::kRequestDnload && d.size() == 3 &&
                       d[0] == atmel_dfu::kCommandChip && d[1] == atmel_dfu::kChipStart;
              });
            })
           .TakingImage(true)
           .Leaving(After::kBootloader),
       Ends({15, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) {
              // The execute of the first data object goes unanswered (the first checksum is the
              // init packet's).
              Package(r).MuteAfter([checksums = 0](const sim::SecureDfuRequest& q) mutable {
                return q.opcode == kOpChecksum && ++checksums == 2;
              });
            })
},
      {"ShortReply",
       Ends({80, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).OnRequest([&r, uploads = 0u](const UsbSetupPacket& s, auto) mutable {
                if (s.request != atmel_dfu::kRequestUpload) return;
                ++uploads;
                if (r.progress.phase == PHASE_VERIFYING && Atmel(r).part().faults.short_upload == 0)
                  Atmel(r).part().faults.short_upload = uploads;
              });
            })
           .TakingImage(true),
       Ends({15, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) {
              Package(r).OnRequest([&r, armed = false](const sim::SecureDfuRequest& q) mutable {
                if (armed || q.opcode != kOpCreate || q.type != kDataObject) return;
                armed = true;
                Package(r).target().faults().reply_opcode = kOpChecksum;
                Package(r).target().faults().reply_length_delta = -1;
              });
            })},
      {"LongReply",
       NotApplicable("a control read returns at most the length asked for: the seam gives no "
                     "room for more"),
       Ends({15, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) {
              Package(r).OnRequest([&r, armed = false](const sim::SecureDfuRequest& q) mutable {
                if (armed || q.opcode != kOpCreate || q.type != kDataObject) return;
                armed = true;
                Package(r).target().faults().reply_opcode = kOpChecksum;
                Package(r).target().faults().reply_length_delta = 1;
              });
            })},
      {"WrongCrc",
       NotApplicable("the protocol carries no checksum; the read-back compares every byte"),
       Ends({15, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) {
              // A flash fault: the CRC the device reports for the first data object is off.
              Package(r).OnRequest([&r, done = false](const sim::SecureDfuRequest& q) mutable {
                if (done || q.opcode != kOpWrite || q.type != kDataObject) return;
                done = true;
                Package(r).target().store().firmware_crc ^= 0x00010000u;
              });
            })},
      {"BusyForever",
       Ends({37, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) { Atmel(r).part().faults.erase_busy_forever = true; }),
       NotApplicable("the object protocol has no busy answer; a device that stops answering is "
                     "the time-out rows")},
      // 21 program blocks; 4096 + 4096 + 1808 bytes of data objects.
      {"UnplugAtTenPercentOfTheWrite",
       Ends({43, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Atmel(r).UnplugAtBlock(3); }),
       Ends({15, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) { Package(r).UnplugAfterData(1000); })
           .Leaving(After::kApplication)},
      {"UnplugAtHalfTheWrite",
       Ends({58, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Atmel(r).UnplugAtBlock(11); }),
       Ends({45, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) { Package(r).UnplugAfterData(5000); })
           .Leaving(After::kApplication)},
      {"UnplugAtNinetyPercentOfTheWrite",
       Ends({73, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Atmel(r).UnplugAtBlock(19); }),
       Ends({75, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) { Package(r).UnplugAfterData(9000); })
           .Leaving(After::kApplication)},
      {"NoReturnAfterTheRestart",
       // The procedure ends once the part is started; it does not wait for the application.
       Ends(kCompleted, [](Rig& r) { Atmel(r).device->application_after = Millis(-1); })
           .Leaving(After::kGone),
       Ends({98, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) { Package(r).device->application_arrives_after = Millis(-1); })
           .TakingImage(true)
           .Leaving(After::kGone)},
      {"CancelWhileWaitingForTheBootloader",
       Ends({2, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).device->bootloader_after = Millis(-1);
              r.CancelAt(Millis(2500));
            })
           .Leaving(After::kGone),
       Ends({1, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE},
            [](Rig& r) {
              Package(r).device->bootloader_arrives_after = Millis(-1);
              r.CancelAt(Millis(5000));
            })
           .Leaving(After::kGone)},
      {"CancelDuringTheWrite",
       // Writing is never left half done: the cancel waits for the next wait, and there is none.
       Ends(kCompleted,
            [](Rig& r) {
              Atmel(r).OnRequest([&r](const UsbSetupPacket& s, std::span<const std::uint8_t> d) {
                if (IsProgramBlock(s, d)) r.progress.SignalCancel();
              });
            }),
       // The transfer runs to its end; the cancel takes effect in the wait for the return.
       Ends({89, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) {
              Package(r).OnRequest([&r](const sim::SecureDfuRequest& q) {
                if (q.opcode == kOpWrite && q.type == kDataObject) r.progress.SignalCancel();
              });
            })
           .TakingImage(true)
           .Leaving(After::kApplication)},
      {"CancelWhileWaitingForTheReturn",
       NotApplicable("the procedure ends once the part is started; there is no wait for the "
                     "application"),
       Ends({89, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) {
              Package(r).OnRequest([&r, armed = false](const sim::SecureDfuRequest& q) mutable {
                if (armed || q.opcode != 0x04 ||
                    Package(r).target().store().executed != PackageRig::kFirmwareSize)
                  return;
                armed = true;
                r.CancelAt(Millis(200));
              });
            })
           .TakingImage(true)
           .Leaving(After::kApplication)},
      {"CancelAtTheManualRestartPrompt",
       Ends({1, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).Plug(0xE087, 0x0100);
              r.user.answer_ok = false;
            })
           .Leaving(After::kApplication),
       NotApplicable("every product of the family restarts on the switch report: no prompt")},
      {"CorruptImage",
       Ends({36, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) {
              // A data digit of the first record changed: its checksum no longer adds up.
              r.image[20] = r.image[20] == '0' ? '1' : '0';
            }),
       Ends({12, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) {
              // A byte of the firmware entry's data: its CRC no longer matches.
              r.image[r.image.size() / 2] ^= 0x40;
            })},
      {"AnotherDeviceArrivesWhileOursRestarts",
       Ends(kCompleted, [](Rig& r) { r.AttachTwinAt(Millis(800)); })
           .Checking([](Rig& r) {
             auto& twin = static_cast<sim::SimAtmelProduct&>(*r.twin);
             EXPECT_TRUE(twin.switch_reports().empty());
             EXPECT_EQ(twin.bootloader().request_count(), 0u);
           }),
       Ends(kCompleted, [](Rig& r) { r.AttachTwinAt(Millis(600)); })
           .Checking([](Rig& r) {
             auto& twin = static_cast<sim::SimSecureDfuDevice&>(*r.twin);
             EXPECT_TRUE(twin.switch_reports().empty());
             EXPECT_TRUE(twin.target().requests().empty());
           })},
  };
  return rows;
}

using CellId = std::tuple<std::size_t, Family>;

std::vector<CellId> AppliedCells() {
  std::vector<CellId> cells;
  for (std::size_t row = 0; row < Rows().size(); ++row)
    for (Family family : {Family::kAtmel, Family::kPackage})
      if (Rows()[row].column(family).arrange) cells.emplace_back(row, family);
  return cells;
}

std::string CellName(const ::testing::TestParamInfo<CellId>& info) {
  const auto [row, family] = info.param;
  return std::string(family == Family::kAtmel ? "Atmel_" : "Package_") + Rows()[row].name;
}

std::unique_ptr<Rig> MakeRig(Family family) {
  if (family == Family::kAtmel) return std::make_unique<AtmelRig>();
  return std::make_unique<PackageRig>();
}

class FaultMatrix : public ::testing::TestWithParam<CellId> {};

TEST_P(FaultMatrix, EndsWhereItMustAndLeavesTheListUsable) {
  const auto [row, family] = GetParam();
  const Cell& cell = Rows()[row].column(family);
  const auto rig = MakeRig(family);
  cell.arrange(*rig);

  EXPECT_EQ(rig->Run(), std::get<2>(cell.end) == UPG_OK);
  EXPECT_EQ(rig->Outcome(), cell.end);
  EXPECT_FALSE(rig->progress.WorkerRegistered());

  rig->clock.Sleep(kSettle);
  EXPECT_EQ(rig->TookImage(), cell.took_image);
  const int tracked = rig->devices.GetTrackedDevice();
  switch (cell.after) {
    case After::kApplication:
      EXPECT_EQ(tracked, -1);
      break;
    case After::kBootloader:
      // Its entry follows it, ready for the next try, and the worker let go of it.
      ASSERT_GE(tracked, 0);
      EXPECT_TRUE(rig->devices.IsUpgradeModeDevice(static_cast<unsigned>(tracked)));
      EXPECT_TRUE(rig->Opens(rig->PathAt(static_cast<unsigned>(tracked))));
      break;
    case After::kGone:
      break;
  }
  // A fresh enumeration offers every device in application mode, and each opens; while a
  // bootloader is attached nothing is offered.
  const unsigned listed = cell.after == After::kApplication ? 1u + (rig->twin != nullptr) : 0u;
  ASSERT_EQ(rig->Enumerate(), listed);
  for (unsigned i = 0; i < listed; ++i) EXPECT_TRUE(rig->Opens(rig->PathAt(i))) << i;
  if (cell.check) cell.check(*rig);
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(AppliedCells()), CellName);

}  // namespace
}  // namespace halvorn
