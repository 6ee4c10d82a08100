/*
 * Sends a legacy DFU image over HID reports while the device stays in application mode. Open
 * checks the device's identity and starts a thread that only drains input reports. LoadImage keeps
 * the image and its init block. WriteImage switches feature 0x0D to transfer mode, and SendImage
 * then sends start, init, data and stop packets: SendPacket gives each packet a sequence number
 * and a frame, and SendFrame cuts the frame into paced output reports.
 */
#include "transport/hid_report_channel.h"

#include <algorithm>
#include <system_error>

#include "firmware/hex_readers.h"

namespace halvorn {

bool CHidReportChannel::Open(const std::string& path) {
  // A second Open on an open channel is refused, so a running reader is never replaced. Firmware
  // below the first channel version fails before anything is opened.
  if (version_ < kChannelFirstVersion || IsOpen()) return false;
  device_ = platform_.OpenHid(path, HidShare::kShared);
  if (!device_.IsOpen()) return false;
  HidAttributes attributes;
  HidCaps caps;
  // The identity must match exactly, version included. A mismatch or a failed query closes the
  // handle again, so IsOpen stays false.
  if (!device_.GetAttributes(attributes) || attributes.vendor_id != vendor_id_ ||
      attributes.product_id != product_id_ || attributes.version != version_ ||
      !device_.GetCaps(caps)) {
    Close();
    return false;
  }
  // Cleared before the thread starts, because an earlier Close left it set and the reader would
  // otherwise quit at once.
  stop_reader_ = false;
  try {
    reader_ = std::thread([this, length = caps.input_report_length] { ReadInputReports(length); });
  } catch (const std::system_error&) {
    // Thread creation failed, so the device is closed again; Close finds no joinable thread to
    // wait for.
    Close();
    return false;
  }
  GetControlFeature();  // some firmware wants the feature read once before a transfer
  return true;
}

void CHidReportChannel::Close() {
  // Set before the join so the reader returns after at most one poll. The device is closed only
  // after that, once nothing reads from it.
  stop_reader_ = true;
  if (reader_.joinable()) reader_.join();
  image_.clear();
  init_ = {};
  device_.Close();
}

void CHidReportChannel::ReadInputReports(std::uint16_t report_length) {
  if (report_length == 0) return;  // a collection without input reports has nothing to drain
  // The worker drives the device and its time; this thread only drains.
  const BackgroundWaits background;
  std::vector<std::uint8_t> report(report_length);
  while (!stop_reader_) {
    const IoResult read = device_.ReadReport(report, kChannelReaderPoll);
    // A timeout only loops back to test the stop flag. Any other failure ends the reader for good.
    if (!read.ok() && read.error != IoError::kTimeout) return;
  }
}

bool CHidReportChannel::WriteOutputReport(const ChannelReport& report) {
  const IoResult written = device_.WriteReport(report, kChannelRequestTimeout);
  return written.ok() && written.bytes == report.size();
}

bool CHidReportChannel::SetControlFeature(std::uint8_t mode) {
  const ControlFeature feature = EncodeControlFeature(mode);
  const IoResult set = device_.SetFeature(feature, kChannelRequestTimeout);
  return set.ok() && set.bytes == feature.size();
}

bool CHidReportChannel::GetControlFeature() {
  ControlFeature feature{kControlFeatureId};
  const IoResult got = device_.GetFeature(feature, kChannelRequestTimeout);
  return got.ok() && got.bytes == feature.size();
}

bool CHidReportChannel::LoadImage(std::span<const std::uint8_t> hex_text) {
  // Image and init block are dropped first, so a failed load leaves nothing behind and WriteImage
  // refuses to run.
  image_.clear();
  init_ = {};
  auto ranged = ReadRangedHexImage(hex_text);
  if (!ranged || ranged->bytes.empty()) return false;
  image_ = std::move(ranged->bytes);
  init_ = BuildLegacyInitBlock(image_);
  return true;
}

bool CHidReportChannel::WriteImage(std::atomic<std::int32_t>& percent, std::int32_t end_percent) {
  if (!IsOpen() || image_.empty()) return false;
  if (!SetControlFeature(kControlModeTransfer)) return false;
  Clock& clock = platform_.clock();
  clock.Sleep(kChannelFeaturePause);
  ++percent;
  if (!SendImage(percent, end_percent)) return false;
  clock.Sleep(kChannelFeaturePause);
  GetControlFeature();
  SetControlFeature(kControlModeIdle);  // the transfer is complete whatever the device answers
  return true;
}

bool CHidReportChannel::SendImage(std::atomic<std::int32_t>& percent, std::int32_t end_percent) {
  if (image_.empty()) return false;
  Clock& clock = platform_.clock();
  // One step per 256 image bytes and three more for start, init and stop, in single precision
  // as the device's progress was always shown.
  const float start = static_cast<float>(percent.load());
  const float step = (static_cast<float>(end_percent) - start) /
                     (static_cast<float>(image_.size()) * 0.00390625f + 3.0f);
  float running = start;
  const auto advance = [&] {
    running += step;
    percent = static_cast<std::int32_t>(running);
  };
  // SendPacket increments before framing, so the start packet carries sequence 1.
  sequence_ = 0;

  if (!SendPacket(EncodeLegacyStart(static_cast<std::uint32_t>(image_.size())))) return false;
  clock.Sleep(kChannelStartPause);
  advance();
  if (!SendPacket(EncodeLegacyInit(init_))) return false;
  clock.Sleep(kChannelInitPause);
  clock.Sleep(kChannelInitPause);
  advance();
  for (std::size_t at = 0; at < image_.size(); at += kLegacyDataPerPacket) {
    const std::size_t piece = std::min(kLegacyDataPerPacket, image_.size() - at);
    if (!SendPacket(EncodeLegacyData(std::span(image_).subspan(at, piece)))) return false;
    clock.Sleep(kChannelDataPause);
    advance();
  }
  if (!SendPacket(EncodeLegacyStop())) return false;
  if (!WriteOutputReport(EmptyChannelReport())) return false;
  clock.Sleep(kChannelReportPause);
  // The end value is set directly instead of by a last advance, so truncation cannot leave the
  // percentage short.
  percent = end_percent;
  return true;
}

bool CHidReportChannel::SendPacket(std::span<const std::uint8_t> payload) {
  // Counts 1 to 7 and then wraps to 0, staying within the header's three-bit field.
  sequence_ = static_cast<std::uint8_t>((sequence_ + 1) & 0x07);
  const std::vector<std::uint8_t> frame = BuildLegacyFrame(sequence_, payload);
  // An empty frame means the payload was too long or SLIP encoding failed; nothing is sent then.
  return !frame.empty() && SendFrame(frame);
}

bool CHidReportChannel::SendFrame(std::span<const std::uint8_t> frame) {
  if (!IsOpen()) return false;
  for (const ChannelReport& report : SplitIntoChannelReports(frame)) {
    if (!WriteOutputReport(report)) return false;
    platform_.clock().Sleep(kChannelReportPause);
  }
  return true;
}

}  // namespace halvorn
