/*
 * Gives SimDevice its default request handlers and its per-interface input report queues. Each
 * default handler refuses with a stall, so a model overrides only the requests it answers. A model
 * pushes reports with QueueInputReport, and the host side counts and pops them in arrival order;
 * all three queue methods share input_mutex_.
 */
#include "platform/sim/sim_device.h"

#include "platform/sim/sim_bus.h"

namespace halvorn::sim {

SimReply SimDevice::HidSetFeature(std::size_t, std::span<const std::uint8_t>) {
  return SimReply::Fail(IoError::kStall);
}
SimReply SimDevice::HidGetFeature(std::size_t, std::span<std::uint8_t>) {
  return SimReply::Fail(IoError::kStall);
}
SimReply SimDevice::HidWriteReport(std::size_t, std::span<const std::uint8_t>) {
  return SimReply::Fail(IoError::kStall);
}
SimReply SimDevice::UsbControl(const UsbSetupPacket&, std::span<std::uint8_t>) {
  return SimReply::Fail(IoError::kStall);
}
SimReply SimDevice::UsbBulkWrite(std::uint8_t, std::span<const std::uint8_t>) {
  return SimReply::Fail(IoError::kStall);
}
SimReply SimDevice::UsbBulkRead(std::uint8_t, std::span<std::uint8_t>) {
  return SimReply::Fail(IoError::kStall);
}

void SimDevice::QueueInputReport(std::size_t interface_index, std::vector<std::uint8_t> report) {
  {
    std::lock_guard lock(input_mutex_);
    // Queues are created on first use: a report for interface 2 on a device with no queues grows
    // input_ to three deques.
    if (input_.size() <= interface_index) input_.resize(interface_index + 1);
    input_[interface_index].push_back(std::move(report));
  }
  // The bus is told only after the lock is released, so the report can already be taken when
  // InputQueued runs. With no bus attached, the report just waits in its queue.
  if (SimBus* bus = bus_.load()) bus->InputQueued(*this, interface_index);
}

std::size_t SimDevice::QueuedInputReports(std::size_t interface_index) {
  std::lock_guard lock(input_mutex_);
  return input_.size() <= interface_index ? 0 : input_[interface_index].size();
}

bool SimDevice::TakeInputReport(std::size_t interface_index, std::vector<std::uint8_t>& report) {
  std::lock_guard lock(input_mutex_);
  if (input_.size() <= interface_index || input_[interface_index].empty()) return false;
  report = std::move(input_[interface_index].front());
  input_[interface_index].pop_front();
  return true;
}

}  // namespace halvorn::sim
