// The package family's simulated bootloader against an independent host: the reference Secure DFU
// host from the npm registry transfers a package into the device model over the bridge, is cut
// off half-way, and resumes in a second session (secure_dfu_interop.js). And our host against
// the reference host: both start from the same device state, and the requests each sends must
// agree but for the differences listed with the comparison.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "firmware/demo_image_layout.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_secure_dfu.h"
#include "secure_dfu_state.h"
#include "support/run_command.h"
#include "transport/slip_dfu_codec.h"
#include "transport/slip_dfu_transport.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes Filler(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

std::map<std::string, std::string> ReadReport(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// A package like the family's: init packet, firmware of three data objects with its marker.
struct TestPackage {
  Bytes init = Filler(136, 3);
  Bytes firmware = Filler(10000, 4);
  Bytes zip;
};

TestPackage MakeTestPackage() {
  TestPackage p;
  const ImageMarker marker = EncodeImageMarker({0x7A5E, 0xE09F, 0x0203});
  std::copy(marker.begin(), marker.end(), p.firmware.begin() + demo_layout::kPackageMarkerOffset);
  SealInitPacket(p.init, p.firmware);
  const std::string manifest =
      R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})";
  const ZipEntrySource entries[] = {
      {"manifest.json",
       std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size())},
      {"app.bin", p.firmware},
      {"app.dat", p.init},
  };
  EXPECT_TRUE(CreateZipArchive(entries, p.zip));
  return p;
}

fs::path WriteWork(const std::string& name, const Bytes& zip) {
  const fs::path work = fs::path(HALVORN_TEST_OUTPUT_DIR) / "secure_dfu_interop" / name;
  fs::remove_all(work);
  fs::create_directories(work);
  std::ofstream(work / "package.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
  return work;
}

// Why the reference host cannot run here, or empty.
std::string MissingReferenceHost() {
  const fs::path node = HALVORN_INTEROP_NODE;
  const fs::path modules = HALVORN_INTEROP_NODE_MODULES;
  if (node.empty() || !fs::exists(node))
    return "Node.js was not found when the build was configured; the cross-check with the "
           "reference host (pc-nrf-dfu-js) needs it";
  if (!fs::exists(modules / "pc-nrf-dfu-js" / "package.json"))
    return "pc-nrf-dfu-js is not installed in " + modules.string() +
           " (build the target halvorn_interop_node_modules; it runs npm ci)";
  return {};
}

std::string DriverCommand(const fs::path& package, const fs::path& work, const std::string& mode,
                          const std::string& mtu) {
  return "NODE_PATH=" + Quoted(HALVORN_INTEROP_NODE_MODULES) + " " + Quoted(HALVORN_INTEROP_NODE) +
         " " + Quoted(HALVORN_INTEROP_DRIVER) + " " + Quoted(HALVORN_INTEROP_BRIDGE) + " " +
         Quoted(package) + " " + Quoted(work) + " " + mode + " " + mtu;
}

TEST(SecureDfuInterop, ReferenceHostTransfersAndResumes) {
  if (const std::string missing = MissingReferenceHost(); !missing.empty()) GTEST_SKIP() << missing;

  const TestPackage p = MakeTestPackage();
  const Bytes& firmware = p.firmware;
  const Bytes& zip = p.zip;
  struct Case {
    const char* name;
    const char* mtu;
    const char* unplug_after;  // bytes of object data, init packet included
    std::size_t kept_min, kept_max;
    std::size_t dropped;  // bytes written without an object, which the device drops
  } const cases[] = {
      // Cut off in the middle of the second data object.
      {"middle of an object", "64", "6000", 4097, 8191, 0},
      // Cut off right after the last byte of the first data object (136 + 4096), before it was
      // checked and executed: the host executes it, writes on without creating an object (the
      // device drops that), sees the checksum fall short and sends the object again created.
      // At MTU 23 it writes 8 bytes a packet; the receipt after 16 of them tells it.
      {"object boundary, odd MTU", "23", "4232", 4096, 4096, 16 * 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = WriteWork(c.mtu, zip);
    const fs::path package = work / "package.zip";

    std::string output;
    EXPECT_EQ(
        test::RunCommand(DriverCommand(package, work, c.unplug_after, c.mtu) + " 2>&1", output), 0)
        << output;
    std::printf("%s", output.c_str());

    auto first = ReadReport(work / "session1.txt");
    auto second = ReadReport(work / "session2.txt");
    EXPECT_EQ(first["dropped"], "1");
    EXPECT_EQ(first["complete"], "0");
    ASSERT_FALSE(first["firmware_kept"].empty());
    const std::size_t kept = std::stoul(first["firmware_kept"]);
    EXPECT_GE(kept, c.kept_min);
    EXPECT_LE(kept, c.kept_max);

    // The second session sent nothing the device already held, and the device took the image.
    EXPECT_EQ(second["dropped"], "0");
    EXPECT_EQ(second["complete"], "1");
    EXPECT_EQ(second["command_writes"], "0");
    EXPECT_EQ(second["command_creates"], "0");
    EXPECT_EQ(second["first_data_offset"], std::to_string(kept));
    EXPECT_EQ(second["data_bytes"], std::to_string(firmware.size() - kept + c.dropped));
    EXPECT_EQ(second["image_version"], std::to_string(0x0203));
    EXPECT_EQ(second["image_hex"], Hex(firmware));
    // The host's write packets, SLIP form included, fitted the MTU the device reported.
    EXPECT_EQ(first["mtu_violations"], "0");
    EXPECT_EQ(second["mtu_violations"], "0");
  }
}

// ---------------------------------------------------------------------------------------------
// Our host and the reference host against the same device state

// States the device may be in when a host comes: fresh, or left so by an earlier transfer.
enum class TargetState {
  kFresh,
  kStaleCrcAtZero,       // offset 0, yet a non-zero CRC
  kInitPartly,           // 100 of the 136 bytes of the init packet, not executed
  kMiddleOfObject,       // one object executed, 1904 bytes of the next
  kBoundaryNotExecuted,  // two whole objects received, the second not executed
  kBoundaryExecuted,     // two objects executed
};

sim::SecureDfuStore StoreFor(TargetState state, const TestPackage& p) {
  sim::SecureDfuStore s;
  const auto holding = [&](std::uint32_t executed, std::uint32_t received) {
    s.command = p.init;
    s.command_size = static_cast<std::uint32_t>(p.init.size());
    s.command_executed = true;
    s.firmware.assign(p.firmware.begin(), p.firmware.begin() + received);
    s.firmware_crc = Crc32(s.firmware);
    s.executed = executed;
    s.executed_crc = Crc32(std::span(s.firmware).first(executed));
    s.object_start = executed;
    s.object_size = 4096;
    s.object_open = received > executed;
  };
  switch (state) {
    case TargetState::kFresh:
      break;
    case TargetState::kStaleCrcAtZero:
      holding(0, 0);
      s.firmware_crc = 0x1234ABCDu;
      break;
    case TargetState::kInitPartly:
      s.command.assign(p.init.begin(), p.init.begin() + 100);
      s.command_size = static_cast<std::uint32_t>(p.init.size());
      break;
    case TargetState::kMiddleOfObject:
      holding(4096, 6000);
      break;
    case TargetState::kBoundaryNotExecuted:
      holding(4096, 8192);
      break;
    case TargetState::kBoundaryExecuted:
      holding(8192, 8192);
      break;
  }
  return s;
}

// The requests as the comparison sees them. Write packets are merged into runs of consecutive
// bytes of one object type, since the two hosts cut the data at different sizes; the requests of
// the handshake go to `handshake`, and the largest write packet to `largest_write`.
std::vector<std::string> Flow(const std::vector<sim::SecureDfuRequest>& requests,
                              std::vector<std::string>& handshake, std::uint32_t& largest_write) {
  struct Run {
    unsigned type;
    std::uint32_t from, to;
  };
  std::vector<std::string> flow;
  std::optional<Run> run;
  const auto end_run = [&] {
    if (run)
      flow.push_back("write type " + std::to_string(run->type) + " from " +
                     std::to_string(run->from) + " to " + std::to_string(run->to));
    run.reset();
  };
  for (const auto& r : requests) {
    switch (r.opcode) {
      case 0x09:
        handshake.push_back("ping " + std::to_string(r.value));
        break;
      case 0x07:
        handshake.push_back("mtu");
        break;
      case 0x02:
        handshake.push_back("receipts " + std::to_string(r.value));
        break;
      case 0x08:
        largest_write = std::max(largest_write, r.length);
        if (run && run->type == r.type && run->to == r.offset) {
          run->to += r.length;
        } else {
          end_run();
          run = Run{r.type, r.offset, r.offset + r.length};
        }
        break;
      default:
        end_run();
        flow.push_back(r.opcode == 0x06   ? "select type " + std::to_string(r.type)
                       : r.opcode == 0x01 ? "create type " + std::to_string(r.type) + " size " +
                                                std::to_string(r.value)
                       : r.opcode == 0x03 ? std::string("checksum")
                       : r.opcode == 0x04 ? std::string("execute")
                                          : "opcode " + std::to_string(r.opcode));
        break;
    }
  }
  end_run();
  return flow;
}

std::vector<sim::SecureDfuRequest> ParseRequests(const std::string& text) {
  std::vector<sim::SecureDfuRequest> requests;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(';', at);
    if (end == std::string::npos) break;
    unsigned op = 0, type = 0, value = 0, offset = 0, length = 0;
    if (std::sscanf(text.substr(at, end - at).c_str(), "%u:%u:%u:%u:%u", &op, &type, &value,
                    &offset, &length) == 5)
      requests.push_back({1, static_cast<std::uint8_t>(op), static_cast<std::uint8_t>(type), value,
                          offset, length});
    at = end + 1;
  }
  return requests;
}

// Our host's requests, over the HID carrier of the same device model, in virtual time.
std::vector<sim::SecureDfuRequest> OurHostAgainst(const sim::SecureDfuStore& store,
                                                  const TestPackage& p, bool& transferred) {
  VirtualClock clock;
  sim::SimBus bus(clock);
  auto device = sim::MakeSecureDfuBootloader(0xE096, 0x0201);
  bus.Attach(device);
  device->target().store() = store;
  CSlipDfuTransport transport(bus);
  transport.init_packet = p.init;
  transport.firmware = p.firmware;
  std::atomic<std::int32_t> percent{13};
  transferred = transport.Open(bus.PathsOf(*device).at(0)) && transport.Transfer(percent, 87);
  transport.Close();
  const auto lock = device->LockState();
  return device->target().requests();
}

class HostsAgree : public ::testing::TestWithParam<TargetState> {};

TEST_P(HostsAgree, FromTheSameDeviceState) {
  if (const std::string missing = MissingReferenceHost(); !missing.empty()) GTEST_SKIP() << missing;
  const TestPackage p = MakeTestPackage();
  const sim::SecureDfuStore store = StoreFor(GetParam(), p);

  bool ours_ok = false;
  std::vector<std::string> our_handshake, their_handshake;
  std::uint32_t our_write = 0, their_write = 0;
  const auto ours = Flow(OurHostAgainst(store, p, ours_ok), our_handshake, our_write);

  const fs::path work = WriteWork("compare-" + std::to_string(static_cast<int>(GetParam())), p.zip);
  ASSERT_TRUE(sim::SaveStore((work / "bridge.state").string(), store));
  std::string output;
  EXPECT_EQ(
      test::RunCommand(DriverCommand(work / "package.zip", work, "once", "64") + " 2>&1", output),
      0)
      << output;
  auto report = ReadReport(work / "once.txt");
  auto theirs = Flow(ParseRequests(report["requests"]), their_handshake, their_write);

  // Both hosts leave the device with the image.
  EXPECT_TRUE(ours_ok);
  EXPECT_EQ(report["complete"], "1");
  EXPECT_EQ(report["image_hex"], Hex(p.firmware));

  // Known differences, where our host follows its own rules:
  // - the handshake: we ping first, ask the MTU, then turn receipts off; the reference host asks
  //   for a receipt every 16 packets, then the MTU;
  EXPECT_EQ(our_handshake, (std::vector<std::string>{"ping 1", "mtu", "receipts 0"}));
  EXPECT_EQ(their_handshake, (std::vector<std::string>{"receipts 16", "mtu"}));
  // - the data per write packet at MTU 64: 30 bytes from us, 28 from the reference host;
  EXPECT_EQ(our_write, 30u);
  EXPECT_EQ(their_write, 28u);
  // - resuming at an object boundary, the reference host executes, selects again and writes on
  //   without creating an object. The device drops those packets (each lands at 8192); the
  //   receipt after 16 of them shows it, and the host creates the object and sends it again. We
  //   create the object before writing.
  if (GetParam() == TargetState::kBoundaryNotExecuted ||
      GetParam() == TargetState::kBoundaryExecuted) {
    const std::vector<std::string> prefix = {"select type 1", "execute", "select type 2", "execute",
                                             "select type 2"};
    ASSERT_GT(theirs.size(), prefix.size() + 16) << ::testing::PrintToString(theirs);
    ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), theirs.begin()));
    const auto first = theirs.begin() + static_cast<std::ptrdiff_t>(prefix.size()) - 1;
    const auto last = first + 1 + 16;
    EXPECT_EQ(std::count(first + 1, last, "write type 2 from 8192 to 8220"), 16);
    theirs.erase(first, last);
  }
  // Everything else is the same requests in the same order: objects, sizes and offsets.
  EXPECT_EQ(ours, theirs) << "ours:   " << ::testing::PrintToString(ours)
                          << "\ntheirs: " << ::testing::PrintToString(theirs);
}

std::string StateName(const ::testing::TestParamInfo<TargetState>& state) {
  static const char* const kNames[] = {"Fresh",
                                       "StaleCrcAtOffsetZero",
                                       "InitPacketPartly",
                                       "MiddleOfAnObject",
                                       "BoundaryNotExecuted",
                                       "BoundaryExecuted"};
  return kNames[static_cast<int>(state.param)];
}

INSTANTIATE_TEST_SUITE_P(DeviceStates, HostsAgree,
                         ::testing::Values(TargetState::kFresh, TargetState::kStaleCrcAtZero,
                                           TargetState::kInitPartly, TargetState::kMiddleOfObject,
                                           TargetState::kBoundaryNotExecuted,
                                           TargetState::kBoundaryExecuted),
                         StateName);

}  // namespace
}  // namespace halvorn
