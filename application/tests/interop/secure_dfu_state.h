#pragma once

// The state file in which the package family's simulated bootloader keeps its objects between
// runs of the bridge (secure_dfu_bridge.cpp); tests write it to start a run from a given state.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sim/sim_secure_dfu.h"

namespace halvorn::sim {

using StateBytes = std::vector<std::uint8_t>;

namespace state_file {

// State file: the store's fields in order, each integer as 4 bytes little-endian, each byte string
// as its length and its bytes, after the magic "HSDS".
constexpr char kStateMagic[4] = {'H', 'S', 'D', 'S'};

inline void Put(StateBytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void Put(StateBytes& out, const StateBytes& bytes) {
  Put(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct Reader {
  const StateBytes& in;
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
  StateBytes Blob() {
    const std::uint32_t size = U32();
    if (!ok || in.size() - at < size) {
      ok = false;
      return {};
    }
    StateBytes bytes(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    return bytes;
  }
};

}  // namespace state_file

inline bool SaveStore(const std::string& path, const SecureDfuStore& s) {
  using namespace state_file;
  StateBytes out(std::begin(kStateMagic), std::end(kStateMagic));
  Put(out, s.command);
  Put(out, s.command_size);
  Put(out, s.command_executed ? 1u : 0u);
  Put(out, s.firmware);
  Put(out, s.firmware_crc);
  Put(out, s.executed);
  Put(out, s.executed_crc);
  Put(out, s.object_start);
  Put(out, s.object_size);
  Put(out, s.object_open ? 1u : 0u);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

// A missing file is a device that holds nothing yet.
inline bool LoadStore(const std::string& path, SecureDfuStore& s) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return true;
  using namespace state_file;
  const StateBytes in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (in.size() < 4 || std::memcmp(in.data(), kStateMagic, 4) != 0) return false;
  Reader r{in, 4};
  s.command = r.Blob();
  s.command_size = r.U32();
  s.command_executed = r.U32() != 0;
  s.firmware = r.Blob();
  s.firmware_crc = r.U32();
  s.executed = r.U32();
  s.executed_crc = r.U32();
  s.object_start = r.U32();
  s.object_size = r.U32();
  s.object_open = r.U32() != 0;
  return r.ok;
}

}  // namespace halvorn::sim
