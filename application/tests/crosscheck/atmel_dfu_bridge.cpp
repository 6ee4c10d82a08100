// Cross-check of the simulated Atmel DFU bootloader against an independent host.
//
//   atmel_dfu_bridge host FILE.hex TRANSCRIPT FLASH
//       runs our own host (CAtmelDfuDevice: open, read the image, erase, program, verify, start)
//       against the simulated 0x2FF4 bootloader and writes the bootloader's view of every request
//   atmel_dfu_bridge usbfs TRANSCRIPT FLASH -- COMMAND [ARGS...] [-- COMMAND ...]
//       (under umockdev-wrapper) puts the same simulated bootloader behind an emulated usbdevfs
//       node /dev/bus/usb/001/002 (vendor 0x03EB, product 0x2FF4, DFU interface 0) and runs the
//       commands (for example Debian's dfu-programmer) one after the other against it;
//       ATMEL_BRIDGE_ERASE_BUSY=N sets how many "not done" answers a chip erase gives
//
// The transcript has one line per control request as the device decoded it:
//   <type> <request> <value> <index> <length> [OUT data] -> <outcome>
// FLASH receives the bootloader's whole flash after the last command.

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_bus.h"
#include "transport/atmel_dfu_device.h"

namespace {

using namespace halvorn;

// Requests as the bootloader saw them.
class Transcript {
 public:
  // If the file cannot be opened, out_ stays null and Record writes nothing.
  explicit Transcript(const char* path) : out_(std::fopen(path, "w")) {}
  ~Transcript() {
    if (out_ != nullptr) std::fclose(out_);
  }
  // Writes one line per request: type, request, value, index and length in hex, the sent bytes
  // when the host sent any, then the error name or the byte count. For example, a successful
  // 16-byte OUT ends in " -> 16". The lock keeps lines from interleaving.
  void Record(const UsbSetupPacket& setup, std::span<const std::uint8_t> data, bool out_data,
              const sim::SimReply& reply) {
    std::lock_guard lock(mutex_);
    if (out_ == nullptr) return;
    std::fprintf(out_, "%02X %02X %04X %04X %04X", setup.request_type, setup.request, setup.value,
                 setup.index, setup.length);
    // The data here is the copy taken before the bootloader handled the request, so it shows what
    // the host sent.
    if (out_data && !data.empty()) {
      std::fputc(' ', out_);
      for (std::uint8_t b : data) std::fprintf(out_, "%02X", b);
    }
    if (reply.error != IoError::kNone)
      std::fprintf(out_, " -> %s\n", std::string(IoErrorName(reply.error)).c_str());
    else
      std::fprintf(out_, " -> %zu\n", reply.bytes);
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

// Writes the flash image raw, with no header.
void WriteFlash(const char* path, const std::vector<std::uint8_t>& flash) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(flash.data()),
             static_cast<std::streamsize>(flash.size()));
}

// Our host against the simulated bootloader on the simulated bus.
class RecordingBootloader final : public sim::SimDevice {
 public:
  explicit RecordingBootloader(Transcript& transcript) : transcript_(transcript) {}
  // The bus sees one interface, the bootloader model's own.
  std::vector<sim::SimInterface> Interfaces() const override { return {target.UsbInterface()}; }
  sim::SimReply UsbControl(const UsbSetupPacket& setup, std::span<std::uint8_t> data) override {
    // Copied first because Control may write the reply into data.
    const std::vector<std::uint8_t> sent(data.begin(), data.end());
    const sim::SimReply reply = target.Control(setup, data);
    transcript_.Record(setup, sent, !setup.IsIn(), reply);
    return reply;
  }
  // Public so RunOwnHost can read the flash after the run.
  sim::AtmelDfuTarget target{0x2FF4};

 private:
  Transcript& transcript_;
};

int RunOwnHost(const char* hex_path, const char* transcript_path, const char* flash_path) {
  std::ifstream in(hex_path, std::ios::binary);
  const std::vector<std::uint8_t> text((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  Transcript transcript(transcript_path);
  VirtualClock clock;
  sim::SimBus bus(clock);
  auto device = std::make_shared<RecordingBootloader>(transcript);
  bus.Attach(device);
  CAtmelDfuDevice dfu(bus, 0x2FF4);
  // Progress starts at 40; Program brings it to 79 and Verify to 98.
  std::atomic<std::int32_t> percent{40};
  // The && chain stops at the first failing step. The flash is written either way, so a failed run
  // leaves its state to compare.
  const bool ok = dfu.Open(bus.PathsOf(*device).at(0)) && dfu.ReadDfuHexImage(text) &&
                  dfu.Erase() && dfu.Program(percent, 79) && dfu.Verify(percent, 98) &&
                  dfu.StartApplication();
  WriteFlash(flash_path, device->target.flash());
  std::printf("own host: %s\n", ok ? "upgraded" : "FAILED");
  return ok ? 0 : 1;
}

// The emulated usbdevfs node. Control URBs go to the simulated bootloader as they are submitted;
// reaping hands them back in order.
struct UsbfsBridge {
  // completed holds submitted URBs in submission order, each with an extra reference, until they
  // are reaped. unknown collects requests the handler does not serve, reported at the end. mutex
  // guards both and the bootloader model.
  explicit UsbfsBridge(Transcript& t) : transcript(t) {}
  Transcript& transcript;
  sim::AtmelDfuTarget target{0x2FF4};
  std::mutex mutex;
  std::deque<UMockdevIoctlData*> completed;
  std::vector<std::string> unknown;
};

// Each branch completes the client call and returns TRUE, so every ioctl on the node is answered
// here.
gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
  auto& bridge = *static_cast<UsbfsBridge*>(user_data);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;
  std::lock_guard lock(bridge.mutex);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // Reports that bulk transfers may be continued and packets have no size limit; no other
      // capability bit is set.
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
      const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof value);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    // Accepted with success and no effect on the bootloader model.
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    // Answering ENODATA says no driver is bound, so a host has nothing to detach.
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // no kernel driver to detach
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return TRUE;
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* urb_data =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
      auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
      // Only control URBs with room for the 8-byte setup packet are served; others are logged and
      // refused with EINVAL.
      if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
        bridge.unknown.push_back("non-control URB");
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      // Maps the caller's transfer buffer, which the URB only points to, so the setup and data can
      // be read and the reply written back.
      UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
          urb_data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
      std::uint8_t* bytes = buffer->data;
      // Setup fields are little-endian: bytes 02 01 at offsets 2 and 3 give value 0x0102.
      const UsbSetupPacket setup{bytes[0], bytes[1],
                                 static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8),
                                 static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
                                 static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)};
      const std::size_t room = static_cast<std::size_t>(urb->buffer_length) - 8;
      // The data stage is cut to what the buffer holds after the setup: wLength 100 in a 72-byte
      // buffer gives 64 bytes.
      std::span<std::uint8_t> data(bytes + 8, std::min<std::size_t>(setup.length, room));
      const std::vector<std::uint8_t> sent(data.begin(), data.end());
      // The request is carried out at submission, so the URB is already complete when it is
      // reaped.
      const sim::SimReply reply = bridge.target.Control(setup, data);
      bridge.transcript.Record(setup, sent, !setup.IsIn(), reply);
      // Any error is reported as -EPIPE, with no data transferred.
      urb->status = reply.error == IoError::kNone ? 0 : -EPIPE;
      urb->actual_length = reply.error == IoError::kNone ? static_cast<int>(reply.bytes) : 0;
      // The extra reference keeps the URB data alive after this ioctl returns, until it is reaped.
      g_object_ref(urb_data);
      bridge.completed.push_back(urb_data);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    // Both reap forms return the oldest completed URB, or EAGAIN when none is waiting; the
    // blocking form never waits here.
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      if (bridge.completed.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
      }
      UMockdevIoctlData* urb_data = bridge.completed.front();
      bridge.completed.pop_front();
      UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
      // Stores the URB's own address into the caller's slot, the way usbfs hands back the pointer
      // given at submission.
      umockdev_ioctl_data_set_ptr(slot, 0, urb_data);
      umockdev_ioctl_client_complete(client, 0, 0);
      // Drops the reference taken at submission.
      g_object_unref(urb_data);
      return TRUE;
    }
    // Nothing is in flight to discard, since every URB completes when it is submitted.
    case USBDEVFS_DISCARDURB:
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    // Any other ioctl is noted by its number and refused with ENOTTY.
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "ioctl 0x%lX", request);
      bridge.unknown.push_back(text);
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
    }
  }
}

// Device, configuration, DFU interface (class 0xFE, subclass 1) and DFU functional descriptor,
// as the sysfs "descriptors" file holds them.
constexpr std::uint8_t kDescriptors[] = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x20, 0xEB,
    0x03, 0xF4, 0x2F, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01,  // device
    0x09, 0x02, 0x1B, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x00, 0x00,  // interface 0: DFU
    0x09, 0x21, 0x0F, 0xFF, 0x00, 0x00, 0x04, 0x10, 0x01,  // DFU functional
};

// Builds the umockdev record for the node: P is the sysfs path, N the device node, E the
// properties, A the attributes and H a binary attribute in hex.
std::string UsbDeviceRecord() {
  std::string record =
      "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
      "N: bus/usb/001/002\n"
      "E: DEVNAME=/dev/bus/usb/001/002\n"
      "E: DEVTYPE=usb_device\n"
      "E: DRIVER=usb\n"
      "E: PRODUCT=3eb/2ff4/0\n"
      "E: TYPE=0/0/0\n"
      "E: BUSNUM=001\n"
      "E: DEVNUM=002\n"
      "E: MAJOR=189\n"
      "E: MINOR=1\n"
      "E: SUBSYSTEM=usb\n"
      "A: busnum=1\\n\n"
      "A: devnum=2\\n\n"
      "A: speed=12\\n\n"
      "A: idVendor=03eb\\n\n"
      "A: idProduct=2ff4\\n\n"
      "A: bcdDevice=0000\\n\n"
      "A: bConfigurationValue=1\\n\n"
      "A: bNumConfigurations=1\\n\n"
      "A: bNumInterfaces= 1\\n\n"
      "A: manufacturer=ATMEL\\n\n"
      "A: product=DFU\\n\n"
      "H: descriptors=";
  char hex[3];
  // Appends each descriptor byte as two hex digits; the buffer holds the two digits and the
  // terminator.
  for (std::uint8_t b : kDescriptors) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    record += hex;
  }
  return record + "\n";
}

int RunUsbfs(const char* transcript_path, const char* flash_path, int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  // Without the umockdev preload the emulated node would not exist, so the run is refused with
  // exit 2.
  if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
    std::fprintf(stderr, "run me under umockdev-wrapper\n");
    return 2;
  }
  // The transcript and bridge must outlive the ioctl handler, which is given a pointer to bridge
  // and is detached only at the end.
  Transcript transcript(transcript_path);
  UsbfsBridge bridge(transcript);
  // How many "not done" answers a chip erase gives (the model's default unless set).
  if (const char* busy = std::getenv("ATMEL_BRIDGE_ERASE_BUSY"))
    bridge.target.faults.erase_busy_answers = std::strtoul(busy, nullptr, 10);
  UMockdevTestbed* testbed = umockdev_testbed_new();
  GError* error = nullptr;
  // A record that fails to parse ends the run with exit 2.
  if (!umockdev_testbed_add_from_string(testbed, UsbDeviceRecord().c_str(), &error)) {
    std::fprintf(stderr, "testbed: %s\n", error->message);
    return 2;
  }
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(HandleIoctl), &bridge);
  if (!umockdev_testbed_attach_ioctl(testbed, "/dev/bus/usb/001/002", handler, &error)) {
    std::fprintf(stderr, "attach: %s\n", error->message);
    return 2;
  }
  // Splits the arguments at each --: "a x -- b" runs a with x, then b. An empty piece, as from two
  // -- in a row, is skipped.
  int failures = 0;
  for (int i = 0; i < argc;) {
    std::vector<char*> command;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) command.push_back(argv[i]);
    ++i;
    if (command.empty()) continue;
    command.push_back(nullptr);
    // Flushing first keeps buffered output from being written by both processes after fork.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      execvp(command[0], command.data());
      // 127 marks a command that could not be started.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("[%s exited %d]\n", command[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    // Each command that exits non-zero or dies from a signal counts one failure, and the count
    // becomes the exit status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  {
    // Locked so no ioctl changes the flash while it is being written.
    std::lock_guard lock(bridge.mutex);
    WriteFlash(flash_path, bridge.target.flash());
    for (const std::string& what : bridge.unknown) std::printf("unhandled: %s\n", what.c_str());
  }
  // Detached before the handler is released, since the handler points at bridge on this stack.
  umockdev_testbed_detach_ioctl(testbed, "/dev/bus/usb/001/002", nullptr);
  g_object_unref(handler);
  g_object_unref(testbed);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  // host needs exactly its three paths. usbfs needs -- as the fourth argument and at least one
  // word after it, e.g. "usbfs T F -- dfu-programmer" passes one word, starting at argv[5].
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "host" && argc == 5) return RunOwnHost(argv[2], argv[3], argv[4]);
  if (mode == "usbfs" && argc > 5 && std::string(argv[4]) == "--")
    return RunUsbfs(argv[2], argv[3], argc - 5, argv + 5);
  // Any other form prints the usage and exits 2.
  std::fprintf(stderr,
               "usage: atmel_dfu_bridge host FILE.hex TRANSCRIPT FLASH\n"
               "       atmel_dfu_bridge usbfs TRANSCRIPT FLASH -- COMMAND [ARGS...] [-- ...]\n");
  return 2;
}
