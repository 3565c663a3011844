/*
 * Implements a per-connection congestion window plus a base-delay history that one factory shares
 * with every FlowControl it creates. OnWrite holds writers on the shared monitor while
 * unacknowledged bytes exceed the window. OnAck subtracts the history's minimum delay from the
 * reported delay, grows or shrinks the window by how far that lies below or above the target, and
 * wakes the waiting writers. OnWriteCancelled and Reset take counts back and wake the writers too.
 * Every method takes the monitor, which is recursive, so OnAck can call RecordDelay while holding
 * it.
 */
#include "FlowControl.h"

#include <algorithm>

#include "Locks.h"
#include "Logger.h"

namespace corvane {

FlowControl::MyFactory::MyFactory(Scheduler::Monitor* monitor, ILayerClock* clock, int diagnostics)
    : diagnostics_(diagnostics), monitor_(monitor), clock_(clock), history_(kBuckets, kEmpty) {}

std::unique_ptr<IFlowControl> FlowControl::MyFactory::Create() {
  return std::make_unique<FlowControl>(shared_from_this());
}

int64_t FlowControl::MyFactory::RecordDelay(int64_t delayMs) {
  MonitorGuard guard(monitor_);
  const int64_t now = clock_->MonotonicMs();
  // k counts one-minute boundaries crossed since the last update, capped at kBuckets. Example:
  // lastUpdate_ 125000 and now 250000 give 4 - 2 = 2: one bucket is pushed empty, then the sample
  // opens a new one. Because lastUpdate_ starts at 0, a first sample at 600000 ms or later clears
  // the whole history.
  int64_t k = std::min<int64_t>(SaturatingSub(now / kBucketMs, lastUpdate_ / kBucketMs), kBuckets);
  if (k < 0) k = 1;  // the clock went back past a minute boundary
  if (k == 0) {
    // Same minute: the current bucket keeps the smallest delay seen in it.
    history_.back() = std::min(history_.back(), delayMs);
  } else {
    lastUpdate_ = now;
    // Minutes that had no sample become empty buckets, so old minima age out; a gap of ten minutes
    // or more replaces every bucket.
    for (int64_t i = 0; i < k - 1; ++i) {
      history_.pop_front();
      history_.push_back(kEmpty);
    }
    history_.pop_front();
    history_.push_back(delayMs);
  }
  // kEmpty is INT64_MAX, so an empty bucket never wins. The newest bucket holds at most this
  // sample, so the result is never above delayMs.
  return *std::min_element(history_.begin(), history_.end());
}

void FlowControl::MyFactory::ResetHistory() {
  MonitorGuard guard(monitor_);
  // Clears the minimum for every FlowControl of this factory, not only the one being reset.
  history_.assign(kBuckets, kEmpty);
  lastUpdate_ = 0;
}

FlowControl::FlowControl(std::shared_ptr<MyFactory> factory) : factory_(std::move(factory)) {}

bool FlowControl::OnWrite(int64_t bytes, int timeoutMs) {
  Scheduler::Monitor* monitor = factory_->monitor();
  ILayerClock* clock = factory_->clock();
  MonitorGuard guard(monitor);
  if (bytes > kMaxWriteBytes) LOG_SEVERE("got %lld byte packet in FlowControlImpl", static_cast<long long>(bytes));
  const int64_t start = clock->MonotonicMs();
  // A negative time-out skips the wait. Room is checked before the bytes are added, so one
  // admitted write can push the count past the window.
  while (timeoutMs >= 0 && unacknowledged_ > window_) {
    const int64_t elapsed = clock->MonotonicMs() - start;
    const int64_t remaining = static_cast<int64_t>(timeoutMs) - elapsed;
    if (remaining <= 0) {
      LOG_SEVERE("on timeout (%lld vs %lld) write %lld unacked %lld window %lld avg %lld",
                 static_cast<long long>(elapsed), static_cast<long long>(timeoutMs), static_cast<long long>(bytes),
                 static_cast<long long>(unacknowledged_), static_cast<long long>(window_),
                 static_cast<long long>(AverageWindow()));
      return false;
    }
    // Wait releases the monitor. NotifyAll wakes every writer, so each one checks the window again
    // and only the ones with room proceed.
    monitor->Wait(static_cast<uint32_t>(remaining));
  }
  if (factory_->diagnostics() > 2) {
    LOG_INFO("write %lld unacked %lld window %lld avg %lld", static_cast<long long>(bytes),
             static_cast<long long>(unacknowledged_), static_cast<long long>(window_),
             static_cast<long long>(AverageWindow()));
    // The sums are kept only at this diagnostics level, so AverageWindow reads 0 otherwise.
    windowSum_ = SaturatingAdd(windowSum_, window_);
    ++writeCount_;
  }
  unacknowledged_ = SaturatingAdd(unacknowledged_, bytes);
  // OnAck lets the window grow only within kOverrunWindowMs of this time.
  if (unacknowledged_ > window_) lastOverrun_ = clock->MonotonicMs();
  return true;
}

int FlowControl::OnAck(int64_t delayMs, int64_t bytes) {
  MonitorGuard guard(factory_->monitor());
  // The byte count comes from the network: a count <= 0 would only grow the
  // unacknowledged bytes and stall every writer.
  if (bytes <= 0) return 0;
  // Nor may it open the window by more than was sent (a forged count).
  bytes = std::min(bytes, unacknowledged_);
  if (bytes <= 0) return 0;
  // The history now includes this sample, so base <= delayMs and queuing is never negative.
  const int64_t base = factory_->RecordDelay(delayMs);
  int64_t queuing = SaturatingSub(delayMs, base);
  if (factory_->diagnostics() > 2) {
    LOG_INFO("ack %lld unacked %lld window %lld delay %lld-%lld=%lld", static_cast<long long>(bytes),
             static_cast<long long>(unacknowledged_), static_cast<long long>(window_),
             static_cast<long long>(delayMs), static_cast<long long>(base), static_cast<long long>(queuing));
  }
  const int64_t now = factory_->clock()->MonotonicMs();
  if (queuing <= kTargetDelayMs) {
    // No growth while the window is not in use.
    if (lastOverrun_ == INT64_MIN || now > SaturatingAdd(lastOverrun_, kOverrunWindowMs)) queuing = kTargetDelayMs;
  } else {
    // Slow start ends at the first delay above target and returns only on Reset.
    slowStart_ = false;
  }
  // In slow start a = b = 1, so queuing 0 gives 100*4096/100 = 4096. After it, window 20000, bytes
  // 5000 and queuing 50 give 50*4096*5000/(20000*100) = 512; queuing 300 gives -2048.
  const int64_t a = slowStart_ ? 1 : std::min(window_, bytes);
  const int64_t b = slowStart_ ? 1 : std::max(window_, bytes);
  // 128-bit, because delay and byte count come from the network. Only a
  // product far beyond any window can overflow it, and such a loss clamps
  // the window to its floor anyway.
  const __int128 delayTerm = static_cast<__int128>(kTargetDelayMs) - queuing;
  __int128 product = 0;
  const int64_t oldWindow = window_;
  if (__builtin_mul_overflow(delayTerm, static_cast<__int128>(a) * 4096, &product)) {
    window_ = kMinWindow;
  } else {
    const __int128 gain = product / (static_cast<__int128>(b) * 100);
    // Growth is capped at kMaxGrowth per acknowledgement; shrinking is bounded only by the
    // kMinWindow floor.
    const __int128 grown = std::min<__int128>(oldWindow + gain, static_cast<__int128>(oldWindow) + kMaxGrowth);
    window_ = grown <= kMinWindow ? kMinWindow : static_cast<int64_t>(std::min<__int128>(grown, INT64_MAX));
  }
  unacknowledged_ = std::max<int64_t>(0, SaturatingSub(unacknowledged_, bytes));
  // Writers are woken only when the window now admits a write.
  if (window_ > unacknowledged_) factory_->monitor()->NotifyAll();
  return 0;
}

void FlowControl::OnWriteCancelled(int64_t bytes) {
  MonitorGuard guard(factory_->monitor());
  if (bytes <= 0) return;
  // The count is clamped at zero. Writers are woken because the freed bytes may make room.
  unacknowledged_ = std::max<int64_t>(0, SaturatingSub(unacknowledged_, bytes));
  factory_->monitor()->NotifyAll();
}

int FlowControl::Reset() {
  MonitorGuard guard(factory_->monitor());
  factory_->ResetHistory();
  // FlowControlLayer compares this count to tell whether a reset already dropped a write it
  // counted.
  ++resets_;
  unacknowledged_ = 0;
  window_ = kMinWindow;
  slowStart_ = true;
  windowSum_ = 0;
  writeCount_ = 0;
  factory_->monitor()->NotifyAll();
  return 0;
}

}  // namespace corvane
