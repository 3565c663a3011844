#include "TransportHeldBytes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "FileIo.h"
#include "Logger.h"

namespace corvane {

HeldBytesBudget& HeldBytesBudget::Process() {
  static HeldBytesBudget* budget = new HeldBytesBudget(kProcessLimitBytes);  // never deleted: used to the end
  return *budget;
}

HeldBytesBudget::HeldBytesBudget(uint64_t limitBytes, std::function<int64_t()> monotonicMs)
    : limit_(limitBytes),
      monotonicMs_(monotonicMs ? std::move(monotonicMs)
                               : std::function<int64_t()>([] { return platform::MonotonicNanoseconds() / 1000000; })) {}

HeldBytesBudget::Standing HeldBytesBudget::Judge(const Entry& e, int64_t now) {
  constexpr double kWindow = static_cast<double>(kPaceWindowMs);
  const double faded = e.fadedTook * std::exp(-static_cast<double>(std::max<int64_t>(0, now - e.tookMs)) / kWindow);
  const int64_t idle = now - std::max(e.tookMs, e.holdingSinceMs);
  // Took nothing over a whole window: worse than any pace, the longer the
  // worse.
  if (idle >= kPaceWindowMs) return {2, static_cast<double>(idle)};
  // The span the faded sum stands for: the whole window once the holder is
  // older than it, its age before. Every holder is credited with a slow
  // taker's start, so that one only just begun is judged as slow, not as
  // stalled, and a few bytes taken weigh as little as they are.
  const double age = static_cast<double>(std::max<int64_t>(0, now - e.firstMs));
  const double span = kWindow * -std::expm1(-age / kWindow);
  const double pace = (faded + kCreditBytes) / (span + kCreditMs);
  return {1, static_cast<double>(e.bytes) / pace};
}

bool HeldBytesBudget::ShedsFirst(const Entry& a, const Entry& b, int64_t now) {
  // Unfinished before the rest (the enum's order), the largest first; the
  // rest by the time they would need, then the largest.
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == Kind::kHeldForPeer) {
    const Standing sa = Judge(a, now);
    const Standing sb = Judge(b, now);
    if (sa.tier != sb.tier) return sa.tier > sb.tier;
    if (sa.key != sb.key) return sa.key > sb.key;
  }
  return a.bytes > b.bytes;
}

void HeldBytesBudget::Set(Holder* holder, uint64_t bytes, Kind kind, uint64_t tookBytes) {
  CheckedLock hold(mutex_);
  const int64_t now = monotonicMs_();
  if (bytes == 0 && tookBytes == 0 && holders_.find(holder) == holders_.end()) return;
  auto [it, added] = holders_.try_emplace(holder);
  Entry& entry = it->second;
  if (added) entry.firstMs = entry.holdingSinceMs = entry.tookMs = now;
  if (tookBytes > 0) {
    const double elapsed = static_cast<double>(std::max<int64_t>(0, now - entry.tookMs));
    entry.fadedTook = entry.fadedTook * std::exp(-elapsed / static_cast<double>(kPaceWindowMs)) +
                      static_cast<double>(tookBytes);
    entry.tookMs = now;
  }
  if (entry.bytes == 0 && bytes > 0) entry.holdingSinceMs = now;
  total_ = total_ - entry.bytes + bytes;
  if (!entry.shed) kept_ = kept_ - entry.bytes + bytes;
  entry.bytes = bytes;
  entry.kind = kind;
  if (bytes == 0) {
    // Let go: a holder anew from its next count, its pace kept.
    if (entry.shed) entry.shed = false;
    return;
  }
  // Holders already shed still count until they let go; the rest must fit
  // beside them. Choosing whom to shed looks at every holder, but every pass
  // sheds one.
  while (kept_ > limit_) {
    Holder* first = nullptr;
    Entry* firstEntry = nullptr;
    for (auto& [h, e] : holders_) {
      if (e.shed || e.bytes == 0) continue;
      if (!firstEntry || ShedsFirst(e, *firstEntry, now)) {
        first = h;
        firstEntry = &e;
      }
    }
    if (!first) break;
    LOG_WARNING("connections hold %llu bytes of unfinished messages (at most %llu); closing one holding %llu",
                static_cast<unsigned long long>(total_), static_cast<unsigned long long>(limit_),
                static_cast<unsigned long long>(firstEntry->bytes));
    firstEntry->shed = true;
    kept_ -= firstEntry->bytes;
    first->Shed();
  }
}

void HeldBytesBudget::Remove(Holder* holder) {
  CheckedLock hold(mutex_);
  auto it = holders_.find(holder);
  if (it == holders_.end()) return;
  total_ -= it->second.bytes;
  if (!it->second.shed) kept_ -= it->second.bytes;
  holders_.erase(it);
}

uint64_t HeldBytesBudget::Total() {
  CheckedLock hold(mutex_);
  return total_;
}

void HeldBytesAccount::SetOwn(uint64_t forPeer, uint64_t unfinished, bool framesAreViews) {
  CheckedLock hold(mutex_);
  forPeer_ = forPeer;
  unfinished_ = unfinished;
  framesAreViews_ = framesAreViews;
  Count(0);
}

void HeldBytesAccount::AddQueued(int64_t change, uint64_t tookBytes) {
  CheckedLock hold(mutex_);
  // A queue that was counted before a Forget may give back more than is left.
  queued_ = change < 0 ? queued_ - std::min(queued_, static_cast<uint64_t>(-change))
                       : queued_ + static_cast<uint64_t>(change);
  Count(tookBytes);
}

void HeldBytesAccount::Forget() {
  CheckedLock hold(mutex_);
  budget_.Remove(this);
  forPeer_ = unfinished_ = queued_ = 0;
  counted_ = 0;
  countedKind_ = HeldBytesBudget::Kind::kHeldForPeer;
  shed_.store(false);
}

void HeldBytesAccount::Count(uint64_t tookBytes) {
  // Frames that only point into records the owner keeps cost no more
  // memory than those records (a few header bytes aside).
  const uint64_t forPeer = framesAreViews_ ? std::max(forPeer_, queued_) : forPeer_ + queued_;
  // A peer that holds mostly pieces of its own unfinished message is shed
  // before one that is owed answers.
  const auto kind = unfinished_ > forPeer ? HeldBytesBudget::Kind::kUnfinished : HeldBytesBudget::Kind::kHeldForPeer;
  const uint64_t bytes = forPeer + unfinished_;
  if (tookBytes == 0 && bytes == counted_ && kind == countedKind_) return;
  counted_ = bytes;
  countedKind_ = kind;
  budget_.Set(this, bytes, kind, tookBytes);
}

}  // namespace corvane
