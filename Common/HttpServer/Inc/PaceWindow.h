// Whether a flow of bytes keeps a floor pace, judged window by window: each
// window must carry its own share, so bytes that came in a burst pay for
// the window they came in, never for the silence after it.
#pragma once

#include <cstdint>

namespace corvane {

class PaceWindow {
 public:
  // The first window ends windowMs after startMs; the bytes counted in it
  // are those past `total` (so a head start before startMs counts in it).
  void Start(int64_t startMs, uint64_t total) {
    startMs_ = startMs;
    startBytes_ = total;
  }
  // False once a whole window has passed that carried fewer than
  // bytesPerSecond a second; a window that kept the pace starts the next.
  bool Keeps(int64_t nowMs, uint64_t total, uint32_t windowMs, uint32_t bytesPerSecond) {
    if (windowMs == 0 || bytesPerSecond == 0 || nowMs - startMs_ < static_cast<int64_t>(windowMs)) return true;
    const uint64_t due = static_cast<uint64_t>(nowMs - startMs_) * bytesPerSecond / 1000;
    if (total - startBytes_ < due) return false;
    Start(nowMs, total);
    return true;
  }

 private:
  int64_t startMs_ = 0;
  uint64_t startBytes_ = 0;
};

}  // namespace corvane
