#include "upgrade/package_upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devices/device_identification.h"
#include "firmware/demo_image_layout.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_secure_dfu.h"
#include "support/sim_fixture.h"
#include "transport/bootloader_switch.h"
#include "transport/slip_dfu_codec.h"
#include "transport/slip_dfu_transport.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using Mode = sim::SimSecureDfuDevice::Mode;

constexpr std::size_t kFirmwareSize = 10000;  // three data objects: 4096, 4096, 1808

Bytes Filler(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

Bytes Firmware(const ImageIdentity& identity) {
  Bytes firmware = Filler(kFirmwareSize, identity.product_id);
  const ImageMarker marker = EncodeImageMarker(identity);
  std::copy(marker.begin(), marker.end(), firmware.begin() + demo_layout::kPackageMarkerOffset);
  return firmware;
}

struct Package {
  Bytes init = Filler(136, 77);
  Bytes firmware;
  Bytes zip;
};

Package MakePackage(const ImageIdentity& identity, bool with_manifest = true) {
  Package p;
  p.firmware = Firmware(identity);
  SealInitPacket(p.init, p.firmware);
  const std::string manifest =
      R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})";
  const ZipEntrySource entries[] = {
      {with_manifest ? "manifest.json" : "notes.json",
       std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size())},
      {"app.bin", p.firmware},
      {"app.dat", p.init},
  };
  EXPECT_TRUE(CreateZipArchive(entries, p.zip));
  return p;
}

struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

struct PackageFixture : test::SimFixture {
  UpgradeProgress progress;
  NoPrompts prompts;
  UpgradeContext context{devices, progress, bus, prompts};
  std::shared_ptr<sim::SimSecureDfuDevice> device;
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;

  explicit PackageFixture(std::uint16_t pid = 0xE09F, std::uint16_t ver = 0x0201)
      : product_id(pid), version(ver) {
    device = sim::MakeSecureDfuProduct(pid, ver);
    bus.Attach(device);
    EXPECT_EQ(Enumerate(), 1u);
  }

  bool Run(const Bytes& package) {
    progress.SetCancelEvent(clock.CreateEvent());
    progress.RegisterWorker();
    UpgradeJob job;
    job.device_index = 0;
    job.product_id = product_id;
    job.version = version;
    job.image = package;
    return PackageUpgrade(std::move(job), context);
  }
  std::tuple<int, int, UpgradeStatus> Outcome() const {
    std::int32_t percent = -1, phase = -1;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    return {percent, phase, status};
  }
  sim::SecureDfuTarget& target() { return device->target(); }
  HidAttributes Identity() const {
    const auto interfaces = device->Interfaces();
    return interfaces.back().attributes;
  }
};

ImageIdentity ImageOf(std::uint16_t product, std::uint16_t version) {
  return {kMakerVendorId, product, version};
}

// ---------------------------------------------------------------------------------------------

TEST(PackageUpgrade, UpgradesEveryProductOfTheFamily) {
  for (const FirmwareCatalogueRow& row : FirmwareCatalogue()) {
    if (row.family != UpgradeFamily::kPackage) continue;
    // A version the device list takes the product at; the receiver from the package versions on.
    const std::uint16_t version =
        row.device_pid == 0xE089 ? 0x0110 : sim::FindSimProduct(row.device_pid)->default_version;
    PackageFixture f(row.device_pid, version);
    const Package package = MakePackage(ImageOf(row.image_pid, row.image_version));
    EXPECT_TRUE(f.Run(package.zip)) << std::hex << row.device_pid;
    EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
    EXPECT_FALSE(f.progress.WorkerRegistered());
    EXPECT_FALSE(f.progress.CancelEvent());
    // Back in application mode with the image's identity, and listed under its old index.
    EXPECT_EQ(f.device->mode(), Mode::kApplication);
    EXPECT_EQ(f.Identity().product_id, row.image_pid);
    EXPECT_EQ(f.Identity().version, row.image_version) << std::hex << row.device_pid;
    EXPECT_EQ(f.devices.GetTrackedDevice(), -1);
    EXPECT_FALSE(f.PathAt(0).empty());
    EXPECT_FALSE(f.devices.IsUpgradeModeDevice(0));
  }
}

TEST(PackageUpgrade, PercentAndPhaseAsTheWindowSeesThem) {
  PackageFixture f;
  const Package package = MakePackage(ImageOf(0xE09F, 0x0203));
  // Sampled every millisecond of clock time, and at the first requests the bootloader sees.
  std::vector<int> sampled;
  bool sampling = true;
  std::function<void()> sample = [&] {
    if (sampled.empty() || sampled.back() != f.progress.percent)
      sampled.push_back(f.progress.percent);
    if (sampling) f.clock.Schedule(Millis(1), sample);
  };
  f.clock.Schedule(Millis(0), sample);
  std::optional<std::pair<int, int>> at_ping, at_first_select;
  f.target().request_observer = [&](const sim::SecureDfuRequest& r) {
    const std::pair<int, int> now{f.progress.percent, f.progress.phase};
    if (r.opcode == 0x09 && !at_ping) at_ping = now;
    if (r.opcode == 0x06 && !at_first_select) at_first_select = now;
  };

  ASSERT_TRUE(f.Run(package.zip));
  sampling = false;
  sample();  // the last value, published after the last pause
  EXPECT_EQ(at_ping, std::make_pair(11, int{PHASE_OPENING}));
  EXPECT_EQ(at_first_select, std::make_pair(13, int{PHASE_PROGRAMMING}));
  // Found at the second search; 15 after the init packet; 45, 75 and 88 as the three objects are
  // executed; 89 on closing; back at the fourth poll (91); then the ramp.
  EXPECT_THAT(sampled,
              ElementsAre(1, 13, 15, 45, 75, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100));
  EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
}

std::vector<sim::SecureDfuRequest> SessionRequests(sim::SecureDfuTarget& target, int session) {
  std::vector<sim::SecureDfuRequest> found;
  for (const auto& r : target.requests())
    if (r.session == session) found.push_back(r);
  return found;
}

// What a second session sent: nothing of an object the device had executed already.
void ExpectResumedFrom(sim::SecureDfuTarget& target, std::uint32_t device_offset) {
  const auto requests = SessionRequests(target, target.session());
  std::optional<std::uint32_t> first_data;
  std::uint32_t data_bytes = 0;
  for (const auto& r : requests) {
    EXPECT_FALSE(r.opcode == 0x01 && r.type == 1) << "init packet created again";
    EXPECT_FALSE(r.opcode == 0x08 && r.type == 1) << "init packet sent again";
    if (r.opcode != 0x08 || r.type != 2) continue;
    if (!first_data) first_data = r.offset;
    data_bytes += r.length;
  }
  EXPECT_EQ(first_data, device_offset);
  EXPECT_EQ(data_bytes, kFirmwareSize - device_offset);
}

TEST(PackageUpgrade, ResumesAfterTheDeviceWasUnplugged) {
  PackageFixture f;
  const Package package = MakePackage(ImageOf(0xE09F, 0x0203));
  // Unplugged in the middle of the second object; plugged back in 3 s later, it starts its old
  // application, keeping what it received.
  f.target().faults().unplug_after_bytes = 136 + 6000;
  f.target().faults().replug_after = Millis(3000);
  EXPECT_FALSE(f.Run(package.zip));
  EXPECT_EQ(f.Outcome(), std::make_tuple(45, int{PHASE_PROGRAMMING}, UPG_E_PACKAGE));
  f.clock.Sleep(Millis(4000));
  ASSERT_EQ(f.device->mode(), Mode::kApplication);
  EXPECT_EQ(f.Identity().version, 0x0201);
  EXPECT_FALSE(f.PathAt(0).empty());  // the device list followed it back

  const std::uint32_t kept = static_cast<std::uint32_t>(f.target().store().firmware.size());
  EXPECT_GT(kept, 4096u + 1808u);
  EXPECT_TRUE(f.Run(package.zip));
  EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
  EXPECT_EQ(f.Identity().version, 0x0203);
  ExpectResumedFrom(f.target(), kept);
}

TEST(PackageUpgrade, ResumeWithADamagedCrcSendsTheObjectAgain) {
  PackageFixture f;
  const Package package = MakePackage(ImageOf(0xE09F, 0x0203));
  f.target().faults().unplug_after_bytes = 136 + 6000;
  f.target().faults().replug_after = Millis(3000);
  EXPECT_FALSE(f.Run(package.zip));
  f.clock.Sleep(Millis(4000));
  ASSERT_EQ(f.device->mode(), Mode::kApplication);

  // What the device says it holds no longer matches the image: the host drops the object that
  // was under way and sends it again, keeping the executed one.
  f.target().faults().damage_stored_crc = true;
  EXPECT_TRUE(f.Run(package.zip));
  EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
  EXPECT_EQ(f.Identity().version, 0x0203);
  ExpectResumedFrom(f.target(), 4096);
}

TEST(PackageUpgrade, ResumesAfterTheProgramWentAway) {
  PackageFixture f;
  const Package package = MakePackage(ImageOf(0xE09F, 0x0203));
  // A first run that ends with the program: init packet and part of the first object sent.
  ASSERT_EQ(SwitchToUpgradeMode(f.devices, 0, false), UPG_OK);
  f.clock.Sleep(Millis(2000));
  {
    CSlipDfuTransport transport(f.bus);
    ASSERT_TRUE(transport.Open(f.PathAt(0)));
    ASSERT_TRUE(transport.SendInitPacket(package.init));
    std::uint32_t crc = 0;
    ASSERT_TRUE(transport.CreateObject(DfuObjectType::kDataObject, 4096));
    ASSERT_TRUE(transport.StreamObjectData(std::span(package.firmware).first(3000), crc, 0));
  }
  // The idle bootloader gives up after its time-out and starts the old application.
  f.clock.Sleep(f.device->inactivity_timeout + Millis(2000));
  ASSERT_EQ(f.device->mode(), Mode::kApplication);
  EXPECT_EQ(f.devices.GetTrackedDevice(), -1);

  EXPECT_TRUE(f.Run(package.zip));
  EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
  ExpectResumedFrom(f.target(), 3000);
}

TEST(PackageUpgrade, CancelInTheSearchEndsAtOnce) {
  PackageFixture f;
  f.device->bootloader_arrives_after = Millis(-1);  // the bootloader never shows up
  f.clock.Schedule(Millis(5000), [&] { f.progress.SignalCancel(); });
  EXPECT_FALSE(f.Run(MakePackage(ImageOf(0xE09F, 0x0203)).zip));
  EXPECT_EQ(f.Outcome(), std::make_tuple(1, int{PHASE_WAITING_FOR_BOOTLOADER}, UPG_E_DEVICE));
  EXPECT_EQ(f.clock.Now(), Millis(5000));
  EXPECT_FALSE(f.progress.WorkerRegistered());
}

TEST(PackageUpgrade, NoBootloaderAfterFiftyNineChecks) {
  PackageFixture f;
  f.device->bootloader_arrives_after = Millis(-1);
  EXPECT_FALSE(f.Run(MakePackage(ImageOf(0xE09F, 0x0203)).zip));
  EXPECT_EQ(f.Outcome(), std::make_tuple(10, int{PHASE_WAITING_FOR_BOOTLOADER}, UPG_E_DEVICE));
  EXPECT_EQ(f.clock.Now(), kPackageSearchInterval * kPackageSearchAttempts);
}

TEST(PackageUpgrade, ACancelDuringTheTransferIsRefusedAndTheUpgradeFinishes) {
  PackageFixture f;
  std::optional<CancelReply> reply;
  f.target().request_observer = [&](const sim::SecureDfuRequest& r) {
    if (r.opcode == 0x08 && r.type == 2 && !reply) reply = f.progress.RequestCancel();
  };
  EXPECT_TRUE(f.Run(MakePackage(ImageOf(0xE09F, 0x0203)).zip));
  // The user was told the upgrade finishes; the wait for the return must not stop it after all.
  EXPECT_EQ(reply, CancelReply::kFinishing);
  EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
  EXPECT_EQ(f.device->mode(), Mode::kApplication);
  EXPECT_EQ(f.Identity().version, 0x0203);
}

TEST(PackageUpgrade, CancelInTheReturnWait) {
  PackageFixture f;
  f.device->application_arrives_after = Millis(-1);
  std::optional<Millis> transferred;
  f.target().request_observer = [&](const sim::SecureDfuRequest& r) {
    if (r.opcode == 0x04 && f.target().store().executed == kFirmwareSize && !transferred) {
      transferred = f.clock.Now();
      f.clock.Schedule(Millis(1200), [&] { f.progress.SignalCancel(); });
    }
  };
  EXPECT_FALSE(f.Run(MakePackage(ImageOf(0xE09F, 0x0203)).zip));
  // Cancelled in the third poll: one percent came with the second.
  EXPECT_EQ(f.Outcome(), std::make_tuple(90, int{PHASE_VERIFYING}, UPG_E_DEVICE));
  ASSERT_TRUE(transferred);
  EXPECT_EQ(f.clock.Now() - *transferred, Millis(1200));
}

TEST(PackageUpgrade, NoReturnAfterNineteenPolls) {
  PackageFixture f;
  f.device->application_arrives_after = Millis(-1);
  EXPECT_FALSE(f.Run(MakePackage(ImageOf(0xE09F, 0x0203)).zip));
  EXPECT_EQ(f.Outcome(), std::make_tuple(98, int{PHASE_VERIFYING}, UPG_E_DEVICE));
}

TEST(PackageUpgrade, FailuresBeforeTheTransfer) {
  struct Case {
    const char* name;
    std::function<void(PackageFixture&)> arrange;
    bool with_manifest;
    std::tuple<int, int, UpgradeStatus> outcome;
  } const cases[] = {
      {"switch refused",
       [](PackageFixture& f) { f.device->refuse_switch = true; },
       true,
       {1, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE}},
      {"open fails (MTU 0)",
       [](PackageFixture& f) { f.target().options().mtu = 0; },
       true,
       {11, PHASE_OPENING, UPG_E_DEVICE}},
      {"no manifest.json", [](PackageFixture&) {}, false, {12, PHASE_OPENING, UPG_E_DEVICE}},
      {"ping answered one byte long",
       [](PackageFixture& f) {
         f.target().faults().reply_opcode = 0x09;
         f.target().faults().reply_length_delta = 1;
       },
       true,
       {11, PHASE_OPENING, UPG_E_DEVICE}},
  };
  for (const auto& c : cases) {
    PackageFixture f;
    c.arrange(f);
    EXPECT_FALSE(f.Run(MakePackage(ImageOf(0xE09F, 0x0203), c.with_manifest).zip)) << c.name;
    EXPECT_EQ(f.Outcome(), c.outcome) << c.name;
    EXPECT_FALSE(f.progress.WorkerRegistered()) << c.name;
    // Nothing of the package reached the device.
    for (const auto& r : f.target().requests()) EXPECT_NE(r.opcode, 0x06) << c.name;
  }
}

TEST(PackageUpgrade, TransferFailingHalfWay) {
  PackageFixture f;
  // The device stops answering once the second data object is created.
  int creates = 0;
  f.target().request_observer = [&](const sim::SecureDfuRequest& r) {
    if (r.opcode == 0x01 && r.type == 2 && ++creates == 2) f.target().faults().mute = true;
  };
  EXPECT_FALSE(f.Run(MakePackage(ImageOf(0xE09F, 0x0203)).zip));
  EXPECT_EQ(f.Outcome(), std::make_tuple(45, int{PHASE_PROGRAMMING}, UPG_E_PACKAGE));
}

// What a device may hold or do that the transfer has to cope with, each through the whole run:
// the run's end, the firmware the device runs afterwards, and whether the run created the command
// object (a device that holds the init packet already gets it again only to start over).
TEST(PackageUpgrade, RecoversFromWhatTheDeviceHoldsAndStopsWhereItMust) {
  // The device holds `received` bytes of this package's firmware (plus `beyond` more), the first
  // `executed` of them in executed objects; its stored CRC may be damaged.
  const auto holding = [](std::uint32_t executed, std::uint32_t received, std::uint32_t beyond,
                          bool damaged) {
    return [=](PackageFixture& f, const Package& p) {
      sim::SecureDfuStore& s = f.target().store();
      s.command = p.init;
      s.command_size = static_cast<std::uint32_t>(p.init.size());
      s.command_executed = true;
      s.firmware.assign(p.firmware.begin(), p.firmware.begin() + received);
      const Bytes more = Filler(beyond, 5);
      s.firmware.insert(s.firmware.end(), more.begin(), more.end());
      s.firmware_crc = Crc32(s.firmware) ^ (damaged ? 0x5A5A5A5Au : 0u);
      s.executed = executed;
      s.executed_crc = Crc32(std::span(s.firmware).first(executed));
      s.object_start = executed;
      s.object_size = 4096;
      s.object_open = s.firmware.size() > executed;
    };
  };
  constexpr std::tuple<int, int, UpgradeStatus> kDone{100, PHASE_COMPLETED, UPG_OK};
  struct Case {
    const char* name;
    std::function<void(PackageFixture&, const Package&)> arrange;
    std::tuple<int, int, UpgradeStatus> outcome;
    std::uint16_t version_after;
    bool creates_command;
  } const cases[] = {
      {"offset 0 with a stale CRC", holding(0, 0, 0, true), kDone, 0x0203, false},
      {"damaged at an executed object's boundary", holding(8192, 8192, 0, true), kDone, 0x0203,
       true},
      {"offset beyond the image", holding(8192, 10000, 2000, false), kDone, 0x0203, true},
      // Kept as it was: a damaged object under way is sent again from its start.
      {"damaged within an object", holding(4096, 6000, 0, true), kDone, 0x0203, false},
      {"switch answered after the device left",
       [](PackageFixture& f, const Package&) { f.device->switch_answer_delay = Millis(500); },
       kDone, 0x0203, true},
      // Two whole objects executed, then silence: the device must not take half an image.
      {"device falls silent after two objects",
       [](PackageFixture& f, const Package&) {
         f.target().request_observer = [&f, creates = 0](const sim::SecureDfuRequest& r) mutable {
           if (r.opcode == 0x01 && r.type == 2 && ++creates == 3) f.target().faults().mute = true;
         };
       },
       {75, PHASE_PROGRAMMING, UPG_E_PACKAGE},
       0x0201,
       true},
      {"switch refused by a device still there",
       [](PackageFixture& f, const Package&) { f.device->refuse_switch = true; },
       {1, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE},
       0x0201,
       false},
  };
  for (const auto& c : cases) {
    PackageFixture f;
    const Package package = MakePackage(ImageOf(0xE09F, 0x0203));
    {
      auto lock = f.device->LockState();
      c.arrange(f, package);
    }
    EXPECT_EQ(f.Run(package.zip), std::get<2>(c.outcome) == UPG_OK) << c.name;
    EXPECT_EQ(f.Outcome(), c.outcome) << c.name;
    bool creates_command = false;
    for (const auto& r : SessionRequests(f.target(), f.target().session()))
      creates_command = creates_command || (r.opcode == 0x01 && r.type == 1);
    EXPECT_EQ(creates_command, c.creates_command) << c.name;
    // Long enough for an idle bootloader to give up and start what it runs.
    f.clock.Sleep(f.device->inactivity_timeout + Millis(5000));
    EXPECT_EQ(f.device->mode(), Mode::kApplication) << c.name;
    EXPECT_EQ(f.Identity().version, c.version_after) << c.name;
  }
}

// The whole flow on the real worker thread, with the device's restarts on the clock's own timer
// thread and notifications arriving from there.
TEST(PackageUpgrade, RunsOnTheEngineWorker) {
  // Twenty times faster than real time: the whole upgrade takes about half a second, and the
  // device's own timing (restart delays, the quiet time before it takes an image) keeps a margin
  // over thread scheduling, also under the sanitizers.
  SteadyClock clock(20);
  sim::SimBus bus(clock);
  CDeviceList devices(bus);
  test::PostRecorder owner;
  bus.WatchDeviceChanges([&](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
    devices.HandleDeviceChange(event, &record);
  });
  auto device = sim::MakeSecureDfuProduct(0xE09F, 0x0201);
  bus.Attach(device);
  unsigned count = 0;
  devices.EnumerateDevices(&count, &owner, WM_DEVICE_LIST_CHANGED);
  ASSERT_EQ(count, 1u);

  UpgradeProgress progress;
  NoPrompts prompts;
  UpgradeProcedures procedures;
  procedures[static_cast<std::size_t>(UpgradeProcedureKind::kPackage)] = PackageUpgrade;
  {
    UpgradeEngine engine(UpgradeContext{devices, progress, bus, prompts}, procedures);
    const Package package = MakePackage(ImageOf(0xE09F, 0x0203));
    ASSERT_EQ(engine.StartUpgrade(0, 0xE09F, 0x0201, package.zip.data(),
                                  static_cast<std::uint32_t>(package.zip.size())),
              UPG_OK);
    engine.WaitForWorker();
    std::int32_t percent = 0, phase = 0;
    UpgradeStatus status = 0;
    engine.GetUpgradeStatus(&percent, &phase, &status);
    EXPECT_EQ(std::make_tuple(percent, phase, status),
              std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
  }
  auto lock = device->LockState();
  EXPECT_EQ(device->Interfaces().back().attributes.version, 0x0203);
  lock.unlock();
  bus.WatchDeviceChanges({});
}

}  // namespace
}  // namespace halvorn
