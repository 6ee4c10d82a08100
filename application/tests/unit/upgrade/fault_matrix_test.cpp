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
#include "firmware/hex_readers.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_pipe_receiver.h"
#include "platform/sim/sim_report_protocol.h"
#include "platform/sim/sim_secure_dfu.h"
#include "platform/sim/sim_two_image.h"
#include "support/atmel_test_image.h"
#include "support/package_test_image.h"
#include "support/pipe_test_image.h"
#include "support/region_test_image.h"
#include "support/sim_fixture.h"
#include "transport/atmel_dfu_device.h"
#include "transport/pipe_channel.h"
#include "transport/report_protocol_device.h"
#include "upgrade/bootloader_dfu_upgrade.h"
#include "upgrade/package_upgrade.h"
#include "upgrade/pipe_upgrade.h"
#include "upgrade/report_protocol_upgrade.h"
#include "upgrade/two_image_upgrade.h"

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
  // The twin arrives as soon as `device` has left the bus.
  void AttachTwinOnceGone(const sim::SimDevice& device) {
    twin = MakeTwin();
    AttachTwinWhenGone(device);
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

 private:
  void AttachTwinWhenGone(const sim::SimDevice& device) {
    clock.Schedule(Millis(20), [this, &device] {
      if (bus.IsAttached(device)) return AttachTwinWhenGone(device);
      bus.Attach(twin);
    });
  }
};

using RequestMatch = std::function<bool(const UsbSetupPacket&, std::span<const std::uint8_t>)>;

// The Atmel bootloader request for which `match` first holds never completes.
void HangRequest(sim::AtmelDfuTarget& part, RequestMatch match) {
  part.on_request = [&part, match = std::move(match), done = false](
                        const UsbSetupPacket& setup, std::span<const std::uint8_t> data) mutable {
    if (done || !match(setup, data)) return;
    done = true;
    part.faults.never_complete_request = part.request_count();
  };
}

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
  void HangAt(RequestMatch match) { HangRequest(part(), std::move(match)); }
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
    return BootloaderDfuUpgrade(UpgradeJob{0, product_id, version, image, {}, {}}, context);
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
    return PackageUpgrade(UpgradeJob{0, kProduct, kVersion, image, {}, {}}, context);
  }
  bool TookImage() override {
    return device->Interfaces().back().attributes.version == kNewVersion;
  }
  std::shared_ptr<sim::SimDevice> MakeTwin() override {
    return sim::MakeSecureDfuProduct(kProduct, kVersion);
  }
};

// The two-image family: an E088 (listed once below 0x120) whose core part takes 3000 bytes through
// the report channel, and whose USB part then takes 6 KiB in its Atmel bootloader.
class TwoImageRig final : public Rig {
 public:
  static constexpr std::uint16_t kProduct = 0xE088;
  static constexpr std::uint16_t kVersion = 0x0110;
  static constexpr std::uint16_t kNewVersion = 0x0115;  // still listed once
  std::shared_ptr<sim::SimTwoImageProduct> device = sim::MakeTwoImageProduct(kProduct, kVersion);
  Bytes core = Bytes(3000);
  Bytes usb;

  TwoImageRig() {
    bus.Attach(device);
    Enumerate();
    const ImageIdentity identity{kMakerVendorId, kProduct, kNewVersion};
    for (std::size_t i = 0; i < core.size(); ++i) core[i] = static_cast<std::uint8_t>(i * 5 + 9);
    const ImageMarker marker = EncodeImageMarker(identity);
    std::copy(marker.begin(), marker.end(), core.begin() + 0x100);
    usb = test::AtmelFirmware(0x1800, identity);
    const std::string core_text = test::IntelHexText(core, 0x2000);
    const std::string usb_text = test::IntelHexText(usb);
    const ZipEntrySource entries[] = {{TwoImageCoreEntry(kProduct), HexText(core_text)},
                                      {TwoImageUsbEntry(kProduct), HexText(usb_text)}};
    EXPECT_TRUE(CreateZipArchive(entries, image));
  }
  sim::AtmelDfuTarget& part() { return device->bootloader(); }
  void OnRequest(std::function<void(const UsbSetupPacket&, std::span<const std::uint8_t>)> fault) {
    part().on_request = std::move(fault);
  }
  void HangAt(RequestMatch match) { HangRequest(part(), std::move(match)); }
  // The device is unplugged as it takes the `report`th output report of the core part, and
  // plugged in again.
  void UnplugAtReport(std::size_t report) {
    device->on_output_report = [this, report, reports = std::size_t{0}](auto) mutable {
      if (++reports == report) bus.Restart(*device, Millis(0), Millis(3000));
    };
  }

  bool Run() override {
    BeginJob();
    return TwoImageUpgrade(UpgradeJob{0, kProduct, kVersion, image, PathAt(0), {}}, context);
  }
  bool TookImage() override {
    const auto flash = std::span<const std::uint8_t>(part().flash()).first(usb.size());
    return device->core().state() == sim::LegacyDfuCoreTarget::State::kValid &&
           device->core().memory() == core && std::ranges::equal(flash, usb);
  }
  std::shared_ptr<sim::SimDevice> MakeTwin() override {
    return sim::MakeTwoImageProduct(kProduct, kVersion);
  }
};

// The report-protocol family: an E06A whose bootloader takes 3000 bytes at the start of its one
// region, 56 bytes a write.
class ReportProtocolRig final : public Rig {
 public:
  static constexpr std::uint16_t kProduct = 0xE06A;
  static constexpr std::uint16_t kNewVersion = 0x0777;
  const std::uint16_t version = sim::FindSimProduct(kProduct)->default_version;
  std::shared_ptr<sim::SimReportProtocolDevice> device =
      sim::MakeReportProtocolProduct(kProduct, version);
  Bytes firmware;

  ReportProtocolRig() {
    bus.Attach(device);
    Enumerate();
    const auto map = *demo_layout::ReportProtocolMapFor(kProduct);
    firmware = test::RegionFirmware(map, 3000, {kMakerVendorId, kProduct, kNewVersion});
    image = test::Bytes(test::RegionHexText({{map.region_first_unit * map.unit_size, firmware}}));
  }
  // Calls `fault` after each request the bootloader handled.
  void OnRequest(std::function<void(const sim::ReportProtocolRequest&)> fault) {
    device->request_observer = std::move(fault);
  }
  // Requests after the first for which `match` holds get no answer.
  void MuteAfter(std::function<bool(const sim::ReportProtocolRequest&)> match) {
    OnRequest([this, match = std::move(match)](const sim::ReportProtocolRequest& r) {
      if (match(r)) device->faults().mute = true;
    });
  }
  // From the first read of the verification on, every data reply claims `count` bytes.
  void DataCountInVerification(std::uint8_t count) {
    OnRequest([this, count](const sim::ReportProtocolRequest& r) {
      if (r.command == report_protocol::kEndWrite && progress.phase == PHASE_PROGRAMMING)
        device->faults().data_length = count;
    });
  }
  // Leaves the bus for good as it takes the `write`th data write of the programming (the mark's
  // clearing is one write before them). An unplug on the bus would only take effect once time
  // moves, and the programming's writes take none.
  void LeaveAtWrite(int write) { device->faults().leave_after_writes = 1 + write; }

  bool Run() override {
    BeginJob();
    return ReportProtocolUpgrade(UpgradeJob{0, kProduct, version, image, {}, {}}, context);
  }
  bool TookImage() override {
    return std::equal(firmware.begin(), firmware.end(), device->flash(0).begin());
  }
  std::shared_ptr<sim::SimDevice> MakeTwin() override {
    return sim::MakeReportProtocolProduct(kProduct, version);
  }
};

// The pipe family: an E089 at 0x105 (it answers the switch) whose bootloader takes 48 blocks of
// 512 bytes.
class PipeRig final : public Rig {
 public:
  static constexpr std::uint16_t kProduct = 0xE089;
  static constexpr std::uint16_t kVersion = 0x0105;
  static constexpr std::uint16_t kNewVersion = 0x0106;
  std::shared_ptr<sim::SimPipeReceiver> device = sim::MakePipeReceiver(kProduct, kVersion);
  Bytes firmware =
      test::PipeFirmwareOfSize(48 * test::kPipeBlock, {kMakerVendorId, kProduct, kNewVersion});

  PipeRig() {
    bus.Attach(device);
    Enumerate();
    image = test::PipeHexText(firmware);
  }
  sim::PipeBootloaderTarget& target() { return device->bootloader(); }
  // Calls `fault` at every transfer on the OUT pipe, before the bootloader decodes it.
  void OnOut(std::function<void(std::span<const std::uint8_t>)> fault) {
    target().on_out = std::move(fault);
  }
  // Unplugged as it is told to write `block`, and plugged in again.
  void UnplugAtBlock(std::uint8_t block) {
    OnOut([this, block](std::span<const std::uint8_t> out) {
      if (out.size() == 2 && out[0] == pipe::kWriteBlock && out[1] == block)
        bus.Restart(*device, Millis(0), Millis(3000));
    });
  }

  bool Run() override {
    BeginJob();
    return PipeUpgrade(UpgradeJob{0, kProduct, kVersion, image, {}, {}}, context);
  }
  bool TookImage() override { return target().flash() == test::PipeFlashAfterUpgrade(firmware); }
  std::shared_ptr<sim::SimDevice> MakeTwin() override {
    return sim::MakePipeReceiver(kProduct, kVersion);
  }
};

AtmelRig& Atmel(Rig& rig) {
  return static_cast<AtmelRig&>(rig);
}
PackageRig& Package(Rig& rig) {
  return static_cast<PackageRig&>(rig);
}
TwoImageRig& TwoImage(Rig& rig) {
  return static_cast<TwoImageRig&>(rig);
}
ReportProtocolRig& Report(Rig& rig) {
  return static_cast<ReportProtocolRig&>(rig);
}
PipeRig& Pipe(Rig& rig) {
  return static_cast<PipeRig&>(rig);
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

enum class Family { kAtmel, kPackage, kTwoImage, kReportProtocol, kPipe };
constexpr Family kFamilies[] = {Family::kAtmel, Family::kPackage, Family::kTwoImage,
                                Family::kReportProtocol, Family::kPipe};

struct FaultRow {
  const char* name;
  Cell atmel;
  Cell package;
  Cell two_image;
  Cell report_protocol;
  Cell pipe;
  const Cell& column(Family family) const {
    switch (family) {
      case Family::kAtmel:
        return atmel;
      case Family::kPackage:
        return package;
      case Family::kTwoImage:
        return two_image;
      case Family::kReportProtocol:
        return report_protocol;
      case Family::kPipe:
        break;
    }
    return pipe;
  }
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
       Ends(kCompleted, [](Rig& r) { Package(r).device->switch_answer_delay = Millis(60000); }),
       Ends(kCompleted, [](Rig& r) { TwoImage(r).device->switch_answer_delay = Millis(60000); }),
       Ends(kCompleted, [](Rig& r) { Report(r).device->switch_answer_delay = Millis(60000); }),
       // This receiver must answer the switch; unanswered within the host's wait, the request
       // counts as refused. (The model restarts only once its late answer has gone, a minute on.)
       Ends({1, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE},
            [](Rig& r) { Pipe(r).device->switch_answer_delay = Millis(60000); })
           .Leaving(After::kApplication)},
      {"FirstBootloaderRequestTimesOut",
       Ends({35, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).HangAt([](const UsbSetupPacket& s, auto) {
                return s.request == atmel_dfu::kRequestGetStatus;
              });
            }),
       Ends({11, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) { Package(r).target().faults().mute = true; }),
       Ends({76, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) {
              TwoImage(r).HangAt([](const UsbSetupPacket& s, auto) {
                return s.request == atmel_dfu::kRequestGetStatus;
              });
            }),
       Ends({15, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) { Report(r).device->faults().mute = true; }),
       Ends({15, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) { Pipe(r).target().faults.answer_delay = pipe::kTransferTimeout; })},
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
            }),
       Ends({78, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) {
              TwoImage(r).HangAt([](const UsbSetupPacket& s, std::span<const std::uint8_t> d) {
                return s.request == atmel_dfu::kRequestDnload && d.size() == 3 &&
                       d[0] == atmel_dfu::kCommandChip && d[1] == atmel_dfu::kChipErase;
              });
            }),
       Ends({18, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) {
              // The read of the mark, the erase's first step, goes unanswered.
              Report(r).MuteAfter([](const sim::ReportProtocolRequest& q) {
                return q.command == report_protocol::kGetInfo;
              });
            }),
       // The acknowledgement of the first block's write command never comes.
       Ends({21, PHASE_PROGRAMMING, UPG_E_DEVICE},
            [](Rig& r) { Pipe(r).target().faults.silent_ack = 1; })},
      {"DataWriteTimesOut",
       Ends({49, PHASE_PROGRAMMING, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).HangAt(
                  [blocks = 0](const UsbSetupPacket& s, std::span<const std::uint8_t> d) mutable {
                    return IsProgramBlock(s, d) && ++blocks == 6;
                  });
            }),
       NotApplicable("write packets get no answer and the model takes every output report; a "
                     "device that stops listening shows at the checksum that follows"),
       // An output report of the core part never completes.
       Ends({31, PHASE_PROGRAMMING, UPG_E_DEVICE},
            [](Rig& r) { TwoImage(r).device->faults.silent_from_report = 40; })
           .Leaving(After::kApplication),
       NotApplicable("write reports get no answer and the model takes every one; a device that "
                     "stops listening shows at the read-back"),
       // Programming the first block takes as long as the host waits for its last piece.
       Ends({21, PHASE_PROGRAMMING, UPG_E_DEVICE},
            [](Rig& r) { Pipe(r).target().block_program_time = pipe::kTransferTimeout; })},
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
            }),
       Ends({86, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) {
              TwoImage(r).HangAt([&r](const UsbSetupPacket& s, auto) {
                return s.request == atmel_dfu::kRequestUpload &&
                       r.progress.phase == PHASE_VERIFYING;
              });
            })
           .TakingImage(true),
       Ends({50, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) {
              // Silent from the first read of the verification on: the second goes unanswered.
              Report(r).MuteAfter([&r](const sim::ReportProtocolRequest& q) {
                return q.command == report_protocol::kReadData &&
                       r.progress.phase == PHASE_VERIFYING;
              });
            })
           .TakingImage(true),
       Ends({43, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) { Pipe(r).target().faults.silent_page = 1; })
           .TakingImage(true)},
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
            }),
       Ends({78, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) {
              TwoImage(r).HangAt([&r](const UsbSetupPacket& s, auto) {
                return s.request == atmel_dfu::kRequestGetStatus &&
                       r.progress.phase == PHASE_ERASING;
              });
            }),
       Ends({18, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) {
              // The info request that waits for the erase goes unanswered.
              Report(r).MuteAfter([](const sim::ReportProtocolRequest& q) {
                return q.command == report_protocol::kErase;
              });
            }),
       Ends({18, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) {
              // The erase's answer comes as the host gives up.
              Pipe(r).OnOut([&r](std::span<const std::uint8_t> out) {
                if (out.size() == 2 && out[0] == pipe::kEraseBlocks)
                  Pipe(r).target().faults.answer_delay = pipe::kTransferTimeout;
              });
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
            }),
       Ends(kCompleted,
            [](Rig& r) {
              TwoImage(r).HangAt([](const UsbSetupPacket& s, std::span<const std::uint8_t> d) {
                return s.request == atmel_dfu::kRequestDnload && d.size() == 3 &&
                       d[0] == atmel_dfu::kCommandChip && d[1] == atmel_dfu::kChipStart;
              });
            })
           .TakingImage(true)
           .Leaving(After::kBootloader),
       NotApplicable("the completion report gets no answer and the model takes every report; a "
                     "part that does not restart is the no-return row"),
       NotApplicable("the finishing command gets no answer and the model takes every command; a "
                     "part that does not restart is the no-return row")},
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
            }),
       Ends({86, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) {
              TwoImage(r).OnRequest([&r, uploads = 0u](const UsbSetupPacket& s, auto) mutable {
                if (s.request != atmel_dfu::kRequestUpload) return;
                ++uploads;
                if (r.progress.phase == PHASE_VERIFYING &&
                    TwoImage(r).part().faults.short_upload == 0)
                  TwoImage(r).part().faults.short_upload = uploads;
              });
            })
           .TakingImage(true),
       Ends({97, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) { Report(r).DataCountInVerification(report_protocol::kMaxDataLength - 1); })
           .TakingImage(true),
       Ends({43, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) { Pipe(r).target().faults.short_page = 1; })
           .TakingImage(true)},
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
            }),
       NotApplicable("a control read returns at most the length asked for: the seam gives no "
                     "room for more"),
       Ends({50, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) { Report(r).DataCountInVerification(report_protocol::kMaxDataLength + 1); })
           .TakingImage(true),
       NotApplicable("no way to inject it in the model yet")},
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
            }),
       NotApplicable("no way to inject it in the model yet: the core part's packets carry a CRC "
                     "the device checks, but it answers none; the USB part's protocol has none"),
       NotApplicable("the protocol carries no checksum; the read-back compares every byte"),
       NotApplicable("the protocol carries no checksum; the read-back compares every byte")},
      {"BusyForever",
       Ends({37, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) { Atmel(r).part().faults.erase_busy_forever = true; }),
       NotApplicable("the object protocol has no busy answer; a device that stops answering is "
                     "the time-out rows"),
       Ends({78, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) { TwoImage(r).part().faults.erase_busy_forever = true; }),
       // The erase never ends: the info request that waits for it is never answered.
       Ends({18, PHASE_ERASING, UPG_E_DEVICE},
            [](Rig& r) { Report(r).device->erase_time = Millis(24 * 3600 * 1000); }),
       NotApplicable("the bootloader has no busy answer; a device that stops answering is the "
                     "time-out rows")},
      // 21 program blocks; 4096 + 4096 + 1808 bytes of data objects; about 112 output reports of
      // the core part; 54 data writes, whose percent counts the whole region the image starts;
      // 48 blocks.
      {"UnplugAtTenPercentOfTheWrite",
       Ends({43, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Atmel(r).UnplugAtBlock(3); }),
       Ends({15, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) { Package(r).UnplugAfterData(1000); })
           .Leaving(After::kApplication),
       Ends({17, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { TwoImage(r).UnplugAtReport(11); })
           .Leaving(After::kApplication),
       Ends({20, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Report(r).LeaveAtWrite(5); })
           .Leaving(After::kGone),
       Ends({22, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Pipe(r).UnplugAtBlock(5); })},
      {"UnplugAtHalfTheWrite",
       Ends({58, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Atmel(r).UnplugAtBlock(11); }),
       Ends({45, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) { Package(r).UnplugAfterData(5000); })
           .Leaving(After::kApplication),
       Ends({40, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { TwoImage(r).UnplugAtReport(57); })
           .Leaving(After::kApplication),
       Ends({20, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Report(r).LeaveAtWrite(27); })
           .Leaving(After::kGone),
       Ends({28, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Pipe(r).UnplugAtBlock(24); })},
      {"UnplugAtNinetyPercentOfTheWrite",
       Ends({73, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Atmel(r).UnplugAtBlock(19); }),
       Ends({75, PHASE_PROGRAMMING, UPG_E_PACKAGE},
            [](Rig& r) { Package(r).UnplugAfterData(9000); })
           .Leaving(After::kApplication),
       Ends({64, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { TwoImage(r).UnplugAtReport(102); })
           .Leaving(After::kApplication),
       Ends({20, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Report(r).LeaveAtWrite(49); })
           .Leaving(After::kGone),
       Ends({33, PHASE_PROGRAMMING, UPG_E_DEVICE}, [](Rig& r) { Pipe(r).UnplugAtBlock(43); })},
      {"NoReturnAfterTheRestart",
       // The procedure ends once the part is started; it does not wait for the application.
       Ends(kCompleted, [](Rig& r) { Atmel(r).device->application_after = Millis(-1); })
           .Leaving(After::kGone),
       Ends({98, PHASE_VERIFYING, UPG_E_DEVICE},
            [](Rig& r) { Package(r).device->application_arrives_after = Millis(-1); })
           .TakingImage(true)
           .Leaving(After::kGone),
       Ends(kCompleted, [](Rig& r) { TwoImage(r).device->application_after = Millis(-1); })
           .Leaving(After::kGone),
       Ends(kCompleted, [](Rig& r) { Report(r).device->application_arrives_after = Millis(-1); })
           .Leaving(After::kGone),
       Ends(kCompleted, [](Rig& r) { Pipe(r).device->application_after = Millis(-1); })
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
           .Leaving(After::kGone),
       Ends({75, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE},
            [](Rig& r) {
              TwoImage(r).device->faults.bootloader_never_appears = true;
              r.CancelAt(Millis(30000));
            })
           .Leaving(After::kGone),
       Ends({2, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE},
            [](Rig& r) {
              Report(r).device->bootloader_arrives_after = Millis(-1);
              r.CancelAt(Millis(5000));
            })
           .Leaving(After::kGone),
       Ends({2, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE},
            [](Rig& r) {
              Pipe(r).device->bootloader_after = Millis(-1);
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
       // A refused cancel stays refused: the user was told the upgrade finishes, so the later
       // waits (for the return, for the bootloader after the core part) do not take it.
       Ends(kCompleted,
            [](Rig& r) {
              Package(r).OnRequest([&r](const sim::SecureDfuRequest& q) {
                if (q.opcode == kOpWrite && q.type == kDataObject) r.progress.SignalCancel();
              });
            }),
       Ends(kCompleted,
            [](Rig& r) {
              TwoImage(r).device->on_output_report = [&r](auto) { r.progress.SignalCancel(); };
            }),
       Ends(kCompleted,
            [](Rig& r) {
              Report(r).OnRequest([&r](const sim::ReportProtocolRequest& q) {
                if (q.command == report_protocol::kWriteData) r.progress.SignalCancel();
              });
            }),
       Ends(kCompleted,
            [](Rig& r) {
              Pipe(r).OnOut([&r](std::span<const std::uint8_t>) { r.progress.SignalCancel(); });
            })},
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
           .Leaving(After::kApplication),
       NotApplicable("the procedure ends once the part is started; there is no wait for the "
                     "application"),
       NotApplicable("the procedure ends once completion is sent; there is no wait for the "
                     "application"),
       NotApplicable("the procedure ends once finishing is sent; there is no wait for the "
                     "application")},
      {"CancelWhileRetryingTheOpen",
       NotApplicable("the bootloader is opened once, when the list shows it"),
       NotApplicable("the bootloader is opened once, when the list shows it"),
       // The core part cannot be opened yet; the cancel ends the retries at once.
       Ends({1, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) {
              TwoImage(r).device->deny_access = true;
              r.clock.Schedule(Millis(250), [&r] {
                TwoImage(r).device->deny_access = false;
                r.progress.SignalCancel();
              });
            })
           .Leaving(After::kApplication)
           .Checking([](Rig& r) { EXPECT_EQ(r.clock.Now(), Millis(250) + kSettle); }),
       NotApplicable("the bootloader is opened once, when the list shows it"),
       NotApplicable("the bootloader is opened once, when the list shows it")},
      {"CancelAtTheManualRestartPrompt",
       Ends({1, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE},
            [](Rig& r) {
              Atmel(r).Plug(0xE087, 0x0100);
              r.user.answer_ok = false;
            })
           .Leaving(After::kApplication),
       NotApplicable("every product of the family restarts on the switch report: no prompt"),
       NotApplicable("every product of the family restarts on the switch report: no prompt"),
       NotApplicable("both products restart on the switch report: no prompt"),
       NotApplicable("the receiver restarts on the switch report: no prompt")},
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
            }),
       Ends({1, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) {
              // A byte of the archive's entry data: its CRC no longer matches.
              r.image[r.image.size() / 2] ^= 0x40;
            })
           .Leaving(After::kApplication)
           .Checking([](Rig& r) { EXPECT_TRUE(TwoImage(r).device->output_reports().empty()); }),
       Ends({16, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) {
              // A data digit of the first data record changed: its checksum no longer adds up.
              r.image[40] = r.image[40] == '0' ? '1' : '0';
            })
           .Checking([](Rig& r) { EXPECT_EQ(Report(r).device->erases(), 0); }),
       Ends({16, PHASE_OPENING, UPG_E_DEVICE},
            [](Rig& r) { r.image[20] = r.image[20] == '0' ? '1' : '0'; })
           .Checking([](Rig& r) { EXPECT_EQ(Pipe(r).target().erase_count(), 0u); })},
      {"AnotherDeviceArrivesWhileOursRestarts",
       Ends(kCompleted, [](Rig& r) { r.AttachTwinAt(Millis(800)); }).Checking([](Rig& r) {
         auto& twin = static_cast<sim::SimAtmelProduct&>(*r.twin);
         EXPECT_TRUE(twin.switch_reports().empty());
         EXPECT_EQ(twin.bootloader().request_count(), 0u);
       }),
       Ends(kCompleted, [](Rig& r) { r.AttachTwinAt(Millis(600)); }).Checking([](Rig& r) {
         auto& twin = static_cast<sim::SimSecureDfuDevice&>(*r.twin);
         EXPECT_TRUE(twin.switch_reports().empty());
         EXPECT_TRUE(twin.target().requests().empty());
       }),
       Ends(kCompleted, [](Rig& r) { r.AttachTwinOnceGone(*TwoImage(r).device); })
           .Checking([](Rig& r) {
             auto& twin = static_cast<sim::SimTwoImageProduct&>(*r.twin);
             EXPECT_TRUE(twin.switch_reports().empty());
             EXPECT_TRUE(twin.output_reports().empty());
             EXPECT_EQ(twin.bootloader().request_count(), 0u);
           }),
       Ends(kCompleted, [](Rig& r) { r.AttachTwinAt(Millis(600)); }).Checking([](Rig& r) {
         auto& twin = static_cast<sim::SimReportProtocolDevice&>(*r.twin);
         EXPECT_TRUE(twin.switch_reports().empty());
         EXPECT_TRUE(twin.requests().empty());
       }),
       Ends(kCompleted, [](Rig& r) { r.AttachTwinAt(Millis(800)); }).Checking([](Rig& r) {
         auto& twin = static_cast<sim::SimPipeReceiver&>(*r.twin);
         EXPECT_TRUE(twin.switch_reports().empty());
         EXPECT_TRUE(twin.bootloader().received().empty());
       })},

  };
  return rows;
}

using CellId = std::tuple<std::size_t, Family>;

std::vector<CellId> AppliedCells() {
  std::vector<CellId> cells;
  for (std::size_t row = 0; row < Rows().size(); ++row)
    for (Family family : kFamilies)
      if (Rows()[row].column(family).arrange) cells.emplace_back(row, family);
  return cells;
}

std::string CellName(const ::testing::TestParamInfo<CellId>& info) {
  const auto [row, family] = info.param;
  constexpr const char* kPrefix[] = {"Atmel_", "Package_", "TwoImage_", "ReportProtocol_", "Pipe_"};
  return kPrefix[static_cast<int>(family)] + std::string(Rows()[row].name);
}

std::unique_ptr<Rig> MakeRig(Family family) {
  switch (family) {
    case Family::kAtmel:
      return std::make_unique<AtmelRig>();
    case Family::kPackage:
      return std::make_unique<PackageRig>();
    case Family::kTwoImage:
      return std::make_unique<TwoImageRig>();
    case Family::kReportProtocol:
      return std::make_unique<ReportProtocolRig>();
    case Family::kPipe:
      break;
  }
  return std::make_unique<PipeRig>();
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
