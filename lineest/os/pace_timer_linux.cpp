/*
 * Paces a polling loop by waiting for a point on the monotonic clock, capped by a longest wait.
 * One handle type covers two ways: the hires kind sleeps to an absolute time and owns no
 * descriptor, while the plain kind owns a timerfd that is armed anew for each wait and then
 * polled. Moving a handle passes on the descriptor, so one owner closes it.
 */
#include "lineest/base/units.h"
#include "lineest/os/pace_timer.h"

#include "lineest/os/clock.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace lineest::os {
namespace {
constexpr long kHighResolutionMaxNs = 1000;  // a tick-only clock reports 1-10 ms here
}  // namespace

std::optional<PaceTimerHandle> PaceTimerHandle::create_hires() {
  timespec res{};
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return std::nullopt;
  // A resolution of 1 ns passes; a 4 ms tick reports 4000000 ns and is refused.
  if (res.tv_sec != 0 || res.tv_nsec > kHighResolutionMaxNs) return std::nullopt;
  return PaceTimerHandle(Kind::hires, -1);
}

std::optional<PaceTimerHandle> PaceTimerHandle::create_plain(int* errno_out) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) {
    if (errno_out) *errno_out = errno;
    return std::nullopt;
  }
  if (errno_out) *errno_out = 0;
  return PaceTimerHandle(Kind::plain, fd);
}

PaceTimerHandle::PaceTimerHandle(PaceTimerHandle&& other) noexcept : kind_(other.kind_), fd_(other.fd_) {
  other.fd_ = -1;
}

PaceTimerHandle& PaceTimerHandle::operator=(PaceTimerHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep -1.
  if (this != &other) {
    close();
    kind_ = other.kind_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PaceTimerHandle::~PaceTimerHandle() { close(); }

void PaceTimerHandle::close() {
  if (fd_ >= 0) {
    const itimerspec off{};
    timerfd_settime(fd_, 0, &off, nullptr);
    ::close(fd_);
  }
  fd_ = -1;
}

bool PaceTimerHandle::wait_until_ns(std::int64_t deadline_ns, std::int64_t now_ns, std::int64_t max_wait_ns) {
  // With now 1000000, deadline 5000000 and a cap of 2000000, until is 3000000 and rel below is
  // 2000000.
  const std::int64_t until = std::min(deadline_ns, now_ns + max_wait_ns);
  // A deadline already reached counts as waited. It also keeps rel above zero, as a zero it_value
  // would disarm the timer.
  if (until <= now_ns) return true;
  if (kind_ == Kind::hires) {
    sleep_until_monotonic_ns(until);
    return true;
  }
  if (fd_ < 0) return false;
  const std::int64_t rel = until - now_ns;
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(rel / kNsPerSInt);
  expiry.it_value.tv_nsec = static_cast<long>(rel % kNsPerSInt);
  if (timerfd_settime(fd_, 0, &expiry, nullptr) != 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // The extra millisecond makes up for the division rounding down, so poll does not give up before
  // the timer fires.
  const int wait_ms = static_cast<int>(max_wait_ns / kNsPerMsInt) + 1;
  for (;;) {
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  std::uint64_t expirations = 0;
  if (p.revents & POLLIN) (void)!::read(fd_, &expirations, sizeof expirations);
  return true;
}

}  // namespace lineest::os
