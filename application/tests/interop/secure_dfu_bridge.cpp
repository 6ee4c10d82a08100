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
#include "secure_dfu_state.h"

namespace halvorn::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
  // Every request of the session as opcode:type:value:offset:length, in order.
  std::fprintf(file, "requests=");
  for (const SecureDfuRequest& r : target.requests()) {
    if (r.session != target.session()) continue;
    std::fprintf(file, "%u:%u:%u:%u:%u;", unsigned{r.opcode}, unsigned{r.type}, r.value, r.offset,
                 r.length);
  }
  std::fprintf(file, "\n");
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
