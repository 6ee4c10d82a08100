// One whole two-image upgrade at real speed: the family's smallest image into the simulated
// device, through the engine's worker thread: the core part over the report channel (100 ms after
// each data packet, 10 ms after each report, the feature, start and init pauses), the switch, the
// bootloader polls and the Atmel part's own request and flash times. The figure that matters is
// the wall time divided by the sum of those pauses, which says what the host adds (target 1.02 or
// less). The channel's reader sits in short timed reads meanwhile; its waits are not pauses of
// the transfer and are not counted. Runs once; it takes about a minute.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "devices/device_list.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_container.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_two_image.h"
#include "support/engine_rig.h"
#include "support/pause_counting_clock.h"
#include "upgrade/two_image_upgrade.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string HexText(const Bytes& bytes, std::uint32_t base) {
  std::string text;
  char line[64];
  // The Atmel reader takes data records only: the address record goes where a base is needed.
  if (base >= 0x10000) {
    std::snprintf(line, sizeof line, ":02000004%04X", base >> 16);
    text += line;
    std::snprintf(line, sizeof line, "%02X\r\n",
                  (0x100 - ((6 + (base >> 24) + ((base >> 16) & 0xFF)) & 0xFF)) & 0xFF);
    text += line;
  }
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    const auto address = static_cast<unsigned>((base + at) & 0xFFFF);
    unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF);
    std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), address);
    text += line;
    for (std::size_t i = 0; i < n; ++i) {
      sum += bytes[at + i];
      std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
      text += line;
    }
    std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += line;
  }
  return text + ":00000001FF\r\n";
}

Bytes Marked(std::size_t size, std::uint32_t seed, const ImageIdentity& identity) {
  Bytes bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  const ImageMarker marker = EncodeImageMarker(identity);
  std::copy(marker.begin(), marker.end(), bytes.begin() + 0x100);
  if (bytes.back() == 0xFF) bytes.back() = 0;
  return bytes;
}

// An archive of about the row's size: a core image at the demo layout's base and a 0x3000-byte
// USB image, both carrying the row's identity, the USB image sealed.
Bytes TwoImageLike(const FirmwareCatalogueRow& row, std::size_t& core_size) {
  const ImageIdentity identity{row.image_vid, row.image_pid, row.image_version};
  Bytes usb_bytes = Marked(0x3000, 5, identity);
  SealImage(usb_bytes, 0x100);  // its Atmel bootloader runs a sealed image only
  const std::string usb = HexText(usb_bytes, 0);
  const auto build = [&](std::size_t size) {
    const std::string core = HexText(Marked(size, row.image_pid, identity), 0x18000);
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%04x", static_cast<unsigned>(row.image_pid));
    const ZipEntrySource entries[] = {
        {std::string(prefix) + "_core.hex",
         std::span(reinterpret_cast<const std::uint8_t*>(core.data()), core.size())},
        {std::string(prefix) + "_usb.hex",
         std::span(reinterpret_cast<const std::uint8_t*>(usb.data()), usb.size())},
    };
    Bytes zip;
    CreateZipArchive(entries, zip);
    return zip;
  };
  const std::size_t target = row.resource_size - kContainerPayloadOffset;
  core_size = 0x4000;
  for (int round = 0; round < 4; ++round) {
    const std::size_t got = build(core_size).size();
    core_size = std::max<std::size_t>(0x400, core_size * target / got);
  }
  return build(core_size);
}

void BM_TwoImageUpgradeAtRealSpeed(benchmark::State& state) {
  const FirmwareCatalogueRow& row = test::SmallestRow(UpgradeFamily::kTwoImage);
  std::size_t core_size = 0;
  const Bytes archive = TwoImageLike(row, core_size);
  const std::uint16_t version = 0x0121;
  for (auto _ : state) {
    test::PauseCountingClock clock;
    auto device = sim::MakeTwoImageProduct(row.device_pid, version);
    test::EngineRig rig(clock, device, UpgradeProcedureKind::kTwoImage, TwoImageUpgrade);
    auto& bus = rig.bus;
    auto& progress = rig.progress;

    clock.CountFromNow();
    const auto start = std::chrono::steady_clock::now();
    const UpgradeStatus started = rig.engine->StartUpgrade(
        0, row.device_pid, version, archive.data(), static_cast<std::uint32_t>(archive.size()));
    rig.engine->WaitForWorker();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::int32_t percent = 0, phase = 0;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    if (rig.count == 0 || started != UPG_OK || status != UPG_OK || percent != 100) {
      char why[96];
      std::snprintf(why, sizeof why, "the upgrade did not complete: %d%% phase %d status %08X",
                    percent, phase, status);
      state.SkipWithError(why);
      bus.WatchDeviceChanges({});
      return;
    }
    std::size_t reports = 0;
    {
      auto lock = device->LockState();
      reports = device->output_reports().size();
    }
    state.counters["wall_s"] = wall;
    state.counters["prescribed_s"] = clock.PausedSeconds();
    state.counters["wall_over_prescribed"] = wall / clock.PausedSeconds();
    state.counters["sleep_overshoot_s"] = clock.OvershootSeconds();
    state.counters["core_bytes"] = static_cast<double>(core_size);
    state.counters["output_reports"] = static_cast<double>(reports);
    state.counters["archive_bytes"] = static_cast<double>(archive.size());
    bus.WatchDeviceChanges({});
  }
}
BENCHMARK(BM_TwoImageUpgradeAtRealSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace halvorn
