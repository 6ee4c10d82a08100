// The package family's simulated bootloader as a plain byte stream on stdin/stdout, so that an
// independent host can drive it (tests/interop/secure_dfu_interop.js). The device's objects live in
// a state file between runs: a run that stops half-way ("the device dropped off the bus") leaves
// them there for the next run to resume.
//
//   halvorn_secure_dfu_bridge --state FILE --report FILE [--mtu N] [--unplug-after BYTES]
//
// The report file receives one key=value line per fact about the session (see WriteReport).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "firmware/image_marker.h"
#include "platform/sim/sim_secure_dfu.h"

namespace halvorn::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// State file: the store's fields in order, each integer as 4 bytes little-endian, each byte string
// as its length and its bytes, after the magic "HSDS".
constexpr char kStateMagic[4] = {'H', 'S', 'D', 'S'};

void Put(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void Put(Bytes& out, const Bytes& bytes) {
  Put(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct Reader {
  const Bytes& in;
  std::size_t at = 0;
  bool ok = true;
  std::uint32_t U32() {
    if (in.size() - at < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{in[at++]} << (8 * i);
    return value;
  }
  Bytes Blob() {
    const std::uint32_t size = U32();
    if (!ok || in.size() - at < size) {
      ok = false;
      return {};
    }
    Bytes bytes(in.begin() + static_cast<std::ptrdiff_t>(at),
                in.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    return bytes;
  }
};

bool SaveStore(const std::string& path, const SecureDfuStore& s) {
  Bytes out(std::begin(kStateMagic), std::end(kStateMagic));
  Put(out, s.command);
  Put(out, s.command_size);
  Put(out, s.command_executed ? 1u : 0u);
  Put(out, s.accepted_command);
  Put(out, s.firmware);
  Put(out, s.firmware_crc);
  Put(out, s.executed);
  Put(out, s.object_start);
  Put(out, s.object_size);
  Put(out, s.object_open ? 1u : 0u);
  Put(out, s.object_implicit ? 1u : 0u);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

// A missing file is a device that holds nothing yet.
bool LoadStore(const std::string& path, SecureDfuStore& s) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return true;
  const Bytes in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (in.size() < 4 || std::memcmp(in.data(), kStateMagic, 4) != 0) return false;
  Reader r{in, 4};
  s.command = r.Blob();
  s.command_size = r.U32();
  s.command_executed = r.U32() != 0;
  s.accepted_command = r.Blob();
  s.firmware = r.Blob();
  s.firmware_crc = r.U32();
  s.executed = r.U32();
  s.object_start = r.U32();
  s.object_size = r.U32();
  s.object_open = r.U32() != 0;
  s.object_implicit = r.U32() != 0;
  return r.ok;
}

bool WriteAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Summary {
  bool dropped = false;
  bool complete = false;
  Bytes image;  // the firmware the device took into use
};

void WriteReport(const std::string& path, SecureDfuTarget& target, const Summary& summary) {
  std::optional<std::uint32_t> first_data_offset;
  std::uint64_t data_bytes = 0;
  int command_writes = 0, command_creates = 0, data_creates = 0, executes = 0;
  for (const SecureDfuRequest& r : target.requests()) {
    if (r.session != target.session()) continue;
    if (r.opcode == 0x08 && r.type == 2) {
      if (!first_data_offset) first_data_offset = r.offset;
      data_bytes += r.length;
    }
    if (r.opcode == 0x08 && r.type == 1) ++command_writes;
    if (r.opcode == 0x01) ++(r.type == 1 ? command_creates : data_creates);
    if (r.opcode == 0x04) ++executes;
  }
  const auto marker = FindImageMarker(summary.image);
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return;
  std::fprintf(file, "dropped=%d\ncomplete=%d\n", summary.dropped ? 1 : 0,
               summary.complete ? 1 : 0);
  std::fprintf(file, "image_length=%zu\n", summary.image.size());
  std::fprintf(file, "image_version=%u\n", marker ? unsigned{marker->version} : 0u);
  std::fprintf(file, "firmware_kept=%zu\n", target.store().firmware.size());
  std::fprintf(file, "first_data_offset=%ld\n",
               first_data_offset ? static_cast<long>(*first_data_offset) : -1L);
  std::fprintf(file, "data_bytes=%llu\n", static_cast<unsigned long long>(data_bytes));
  std::fprintf(file, "command_writes=%d\ncommand_creates=%d\ndata_creates=%d\nexecutes=%d\n",
               command_writes, command_creates, data_creates, executes);
  std::fprintf(file, "mtu_violations=%d\n", target.mtu_violations());
  // The image itself, for the caller to compare with what it sent.
  std::fprintf(file, "image_hex=");
  for (std::uint8_t b : summary.image) std::fprintf(file, "%02x", b);
  std::fprintf(file, "\n");
  std::fclose(file);
}

int Usage() {
  std::fprintf(stderr,
               "usage: halvorn_secure_dfu_bridge --state FILE --report FILE [--mtu N] "
               "[--unplug-after BYTES]\n");
  return 2;
}

int Run(int argc, char** argv) {
  std::string state_path, report_path;
  SecureDfuOptions options;
  std::optional<std::uint64_t> unplug_after;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--state") {
      state_path = value;
    } else if (key == "--report") {
      report_path = value;
    } else if (key == "--mtu") {
      options.mtu = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (key == "--unplug-after") {
      unplug_after = std::strtoull(value.c_str(), nullptr, 0);
    } else {
      return Usage();
    }
  }
  if (state_path.empty() || report_path.empty() || argc % 2 == 0) return Usage();

  SecureDfuTarget target(options);
  if (!LoadStore(state_path, target.store())) {
    std::fprintf(stderr, "bridge: %s is not a state file\n", state_path.c_str());
    return 2;
  }
  target.StartSession();
  target.faults().unplug_after_bytes = unplug_after;

  Summary summary;
  Bytes input(4096);
  Bytes out;
  for (;;) {
    const ssize_t n = ::read(0, input.data(), input.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !summary.dropped; ++i) {
      out.clear();
      target.Feed(input[static_cast<std::size_t>(i)], out);
      if (target.unplug_due()) {
        summary.dropped = true;  // gone without a word
        break;
      }
      if (!out.empty()) WriteAll(1, out);
      if (target.image_complete()) {
        summary.complete = true;
        summary.image = target.store().firmware;
        target.ConsumeImage();
      }
    }
    if (summary.dropped) break;
  }
  // A whole-object image is complete once the host has nothing more to send after it.
  if (!summary.dropped && !summary.complete && target.image_may_be_complete()) {
    summary.complete = true;
    summary.image = target.store().firmware;
    target.ConsumeImage();
  }
  SaveStore(state_path, target.store());
  WriteReport(report_path, target, summary);
  return 0;
}

}  // namespace
}  // namespace halvorn::sim

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a host that went away must not end the bridge before its report
  return halvorn::sim::Run(argc, argv);
}
