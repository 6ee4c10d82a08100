#include "platform/linux/hidraw_connection.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/linux/linux_names.h"

namespace halvorn {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Milliseconds left until `deadline`, rounded up so that a poll never returns early; 0 when due.
int MillisLeft(SteadyTime deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

bool HidShareRegistry::Acquire(const std::string& path, HidShare share) {
  std::lock_guard lock(mutex_);
  Opens& opens = opens_[UpperCase(path)];
  if (share == HidShare::kExclusive) {
    if (opens.exclusive || opens.shared > 0) return false;
    opens.exclusive = true;
  } else {
    if (opens.exclusive) return false;
    ++opens.shared;
  }
  return true;
}

void HidShareRegistry::Release(const std::string& path, HidShare share) {
  std::lock_guard lock(mutex_);
  auto it = opens_.find(UpperCase(path));
  if (it == opens_.end()) return;
  if (share == HidShare::kExclusive)
    it->second.exclusive = false;
  else if (it->second.shared > 0)
    --it->second.shared;
  if (!it->second.exclusive && it->second.shared == 0) opens_.erase(it);
}

HidrawConnection::HidrawConnection(int fd, HidCollectionNode node,
                                   std::shared_ptr<HidShareRegistry> registry, HidShare share)
    : fd_(fd),
      node_(std::move(node)),
      registry_(std::move(registry)),
      share_(share),
      read_buffer_(std::max<std::size_t>(node_.read_buffer_size, 2)) {}

HidrawConnection::~HidrawConnection() {
  ::close(fd_);
  registry_->Release(node_.path, share_);
}

bool HidrawConnection::Present() const {
  return ::access(node_.syspath.c_str(), F_OK) == 0;
}

IoResult HidrawConnection::Failure(int error_number) const {
  if (!Present()) return IoResult::Fail(IoError::kDisconnected);
  const IoError error = IoErrorFromErrno(error_number);
  return IoResult::Fail(error == IoError::kNone ? IoError::kIo : error);
}

bool HidrawConnection::ReportIdAllowed(std::uint8_t id,
                                       const std::vector<std::uint8_t>& ids) const {
  if (!node_.uses_report_ids) return id == 0;
  return std::binary_search(ids.begin(), ids.end(), id);
}

bool HidrawConnection::GetAttributes(HidAttributes& out) {
  if (!Present()) return false;
  out = node_.attributes;
  return true;
}

bool HidrawConnection::GetCaps(HidCaps& out) {
  if (!Present()) return false;
  out = node_.collection.caps;
  return true;
}

bool HidrawConnection::GetProductString(std::u16string& out) {
  if (!Present() || !node_.product) return false;
  out = *node_.product;
  return true;
}

bool HidrawConnection::GetManufacturerString(std::u16string& out) {
  if (!Present() || !node_.manufacturer) return false;
  out = *node_.manufacturer;
  return true;
}

// Feature requests are USB control transfers that the kernel bounds with its own time-out
// (5 s in the USB core); hidraw offers no way to abandon one earlier, so `timeout` is not applied.
IoResult HidrawConnection::SetFeature(std::span<const std::uint8_t> report, Millis /*timeout*/) {
  if (!ReportIdAllowed(report[0], node_.collection.feature_report_ids))
    return IoResult::Fail(IoError::kMalformed);
  std::vector<std::uint8_t> buffer(report.begin(), report.end());
  int result;
  do {
    result = ::ioctl(fd_, HIDIOCSFEATURE(buffer.size()), buffer.data());
  } while (result < 0 && errno == EINTR);
  if (result < 0) return Failure(errno);
  return IoResult::Done(static_cast<std::size_t>(result));
}

IoResult HidrawConnection::GetFeature(std::span<std::uint8_t> report, Millis /*timeout*/) {
  if (!ReportIdAllowed(report[0], node_.collection.feature_report_ids))
    return IoResult::Fail(IoError::kMalformed);
  int result;
  do {
    result = ::ioctl(fd_, HIDIOCGFEATURE(report.size()), report.data());
  } while (result < 0 && errno == EINTR);
  if (result < 0) return Failure(errno);
  return IoResult::Done(std::min(static_cast<std::size_t>(result), report.size()));
}

// hidraw takes the report ID first, 0 for a descriptor without IDs, exactly like Windows. The
// write itself completes inside the kernel (bounded there like a feature request); the poll only
// keeps a full queue from holding us past the time-out.
IoResult HidrawConnection::WriteReport(std::span<const std::uint8_t> report, Millis timeout) {
  if (!ReportIdAllowed(report[0], node_.collection.output_report_ids))
    return IoResult::Fail(IoError::kMalformed);
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const ssize_t written = ::write(fd_, report.data(), report.size());
    if (written >= 0) return IoResult::Done(static_cast<std::size_t>(written));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Failure(errno);
    const int left = MillisLeft(deadline);
    if (left == 0) return IoResult::Fail(IoError::kTimeout);
    pollfd waiting{fd_, POLLOUT, 0};
    if (::poll(&waiting, 1, left) < 0 && errno != EINTR) return Failure(errno);
  }
}

// hidraw hands over one report per read, without the ID byte when the descriptor declares no IDs;
// the caller gets the Windows shape: ID byte first (0 then), padded with zeros to the input
// report length of the collection.
IoResult HidrawConnection::ReadReport(std::span<std::uint8_t> report, Millis timeout) {
  std::lock_guard lock(read_mutex_);
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const ssize_t got = ::read(fd_, read_buffer_.data(), read_buffer_.size());
    if (got > 0) {
      const auto n = static_cast<std::size_t>(got);
      std::size_t copied = 0;
      if (node_.uses_report_ids) {
        // Every open handle of the node sees every report; those of other collections are not ours.
        if (!std::binary_search(node_.collection.input_report_ids.begin(),
                                node_.collection.input_report_ids.end(), read_buffer_[0])) {
          // A device that keeps the queue full of them must not hold the reader past its time.
          if (MillisLeft(deadline) == 0)
            return IoResult::Fail(Present() ? IoError::kTimeout : IoError::kDisconnected);
          continue;
        }
        copied = std::min(n, report.size());
        std::memcpy(report.data(), read_buffer_.data(), copied);
      } else {
        report[0] = 0;
        copied = 1 + std::min(n, report.size() - 1);
        std::memcpy(report.data() + 1, read_buffer_.data(), copied - 1);
      }
      const std::size_t length = std::max(
          copied, std::min<std::size_t>(report.size(), node_.collection.caps.input_report_length));
      std::fill(report.begin() + static_cast<std::ptrdiff_t>(copied),
                report.begin() + static_cast<std::ptrdiff_t>(length), std::uint8_t{0});
      return IoResult::Done(length);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) return Failure(errno);
    const int left = MillisLeft(deadline);
    if (left == 0) return IoResult::Fail(Present() ? IoError::kTimeout : IoError::kDisconnected);
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, left);
    if (ready < 0 && errno != EINTR) return Failure(errno);
    // hidraw flags an unplugged device as a hang-up on the descriptor.
    if (ready > 0 && (waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && !Present())
      return IoResult::Fail(IoError::kDisconnected);
  }
}

}  // namespace halvorn
