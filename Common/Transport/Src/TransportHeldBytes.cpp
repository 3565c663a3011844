#include "TransportHeldBytes.h"

#include "Logger.h"

namespace corvane {

HeldBytesBudget& HeldBytesBudget::Process() {
  static HeldBytesBudget* budget = new HeldBytesBudget(kProcessLimitBytes);  // never deleted: used to the end
  return *budget;
}

namespace {

// Whether a goes before b: unfinished before the rest (the enum's order);
// unfinished the largest first, the rest the one without progress for
// longest first (then the largest).
bool ShedsFirst(HeldBytesBudget::Kind kindA, uint64_t bytesA, uint64_t progressA, HeldBytesBudget::Kind kindB,
                uint64_t bytesB, uint64_t progressB) {
  if (kindA != kindB) return kindA < kindB;
  if (kindA == HeldBytesBudget::Kind::kHeldForPeer && progressA != progressB) return progressA < progressB;
  return bytesA > bytesB;
}

}  // namespace

void HeldBytesBudget::Set(Holder* holder, uint64_t bytes, Kind kind, uint64_t progressMs) {
  CheckedLock hold(mutex_);
  if (bytes == 0) {
    auto it = holders_.find(holder);
    if (it == holders_.end()) return;
    total_ -= it->second.bytes;
    holders_.erase(it);
    return;
  }
  Entry& entry = holders_[holder];
  total_ = total_ - entry.bytes + bytes;
  entry.bytes = bytes;
  entry.kind = kind;
  entry.progressMs = progressMs;
  // Holders already shed still count until they let go; the rest must fit
  // beside them.
  uint64_t kept = 0;
  for (const auto& [h, e] : holders_) kept += e.shed ? 0 : e.bytes;
  while (kept > limit_) {
    Holder* largest = nullptr;
    Entry* largestEntry = nullptr;
    for (auto& [h, e] : holders_) {
      if (e.shed) continue;
      if (!largestEntry || ShedsFirst(e.kind, e.bytes, e.progressMs, largestEntry->kind, largestEntry->bytes,
                                      largestEntry->progressMs)) {
        largest = h;
        largestEntry = &e;
      }
    }
    if (!largest) break;
    LOG_WARNING("connections hold %llu bytes of unfinished messages (at most %llu); closing one holding %llu",
                static_cast<unsigned long long>(total_), static_cast<unsigned long long>(limit_),
                static_cast<unsigned long long>(largestEntry->bytes));
    largestEntry->shed = true;
    kept -= largestEntry->bytes;
    largest->Shed();
  }
}

void HeldBytesBudget::Remove(Holder* holder) { Set(holder, 0); }

uint64_t HeldBytesBudget::Total() {
  CheckedLock hold(mutex_);
  return total_;
}

}  // namespace corvane
