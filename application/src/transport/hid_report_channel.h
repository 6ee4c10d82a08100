#pragma once

// The two-image family's core part, written while the device stays in application mode: legacy
// DFU packets (start, init, data, stop; wire format in transport/legacy_dfu_codec.h) travel as
// SLIP frames cut into 32-byte output reports 0x0E; feature report 0x0D announces the transfer
// (01) and its end (00). A reader thread drains the device's input reports while the channel is
// open; their contents do not steer the transfer.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "transport/legacy_dfu_codec.h"
#include "transport/seam/platform.h"

namespace halvorn {

// Channels for firmware older than this never open: those devices do not understand the reports.
inline constexpr std::uint16_t kChannelFirstVersion = 0x11;
// Every request to the device ends within this bound. Without it a device that stops answering
// holds the worker for ever; the kernel gives up on a hidraw write or feature request after
// about as long.
inline constexpr Millis kChannelRequestTimeout{5000};
// The reader waits this long per read, then looks whether Close asked it to stop.
inline constexpr Millis kChannelReaderPoll{50};

// Pacing the device needs: it erases after the start packet, checks the init packet, writes
// flash after each data packet, and digests each report.
inline constexpr Millis kChannelFeaturePause{1000};
inline constexpr Millis kChannelStartPause{2000};
inline constexpr Millis kChannelInitPause{1000};  // twice
inline constexpr Millis kChannelDataPause{100};
inline constexpr Millis kChannelReportPause{10};

class CHidReportChannel {
 public:
  CHidReportChannel(Platform& platform, std::uint16_t vendor_id, std::uint16_t product_id,
                    std::uint16_t version)
      : platform_(platform), vendor_id_(vendor_id), product_id_(product_id), version_(version) {}
  ~CHidReportChannel() { Close(); }
  CHidReportChannel(const CHidReportChannel&) = delete;
  CHidReportChannel& operator=(const CHidReportChannel&) = delete;

  // Opens the interface at `path` when it reports exactly the expected identity, and starts the
  // reader.
  bool Open(const std::string& path);
  // Stops the reader (promptly: its reads are short), drops the image, closes the device. Safe to
  // repeat.
  void Close();
  bool IsOpen() const { return device_.IsOpen(); }

  // Takes the used range of the HEX text (below 0x40000, gaps 0x00) and builds its init block.
  bool LoadImage(std::span<const std::uint8_t> hex_text);
  // Announces the transfer, sends the image, ends the announcement. `percent` advances in place
  // up to `end_percent`; on failure it keeps the value reached, and feature 0x0D stays at 01.
  bool WriteImage(std::atomic<std::int32_t>& percent, std::int32_t end_percent);

  // Steps of a transfer.
  bool SendImage(std::atomic<std::int32_t>& percent, std::int32_t end_percent);
  bool SendPacket(std::span<const std::uint8_t> payload);
  bool SendFrame(std::span<const std::uint8_t> frame);
  bool SetControlFeature(std::uint8_t mode);
  bool GetControlFeature();
  bool WriteOutputReport(const ChannelReport& report);

  const std::vector<std::uint8_t>& image() const { return image_; }
  const LegacyInitBlock& init_block() const { return init_; }
  bool ReaderRunning() const { return reader_.joinable(); }

 private:
  void ReadInputReports(std::uint16_t report_length);

  Platform& platform_;
  const std::uint16_t vendor_id_;
  const std::uint16_t product_id_;
  const std::uint16_t version_;
  HidDevice device_;
  std::thread reader_;
  std::atomic<bool> stop_reader_{false};
  std::vector<std::uint8_t> image_;
  LegacyInitBlock init_{};
  std::uint8_t sequence_ = 0;
};

}  // namespace halvorn
