#include "Protocol1SlotChooser.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "Scheduler.h"

namespace corvane::talvenor::server {

void Protocol1SlotChooser::Connected(const UUID& connectionId, uint32_t ipv4) {
  CheckedLock hold(lock_);
  if (slots_.size() >= kMaxSlots && slots_.count(connectionId) == 0) {
    auto oldest = std::min_element(slots_.begin(), slots_.end(),
                                   [](const auto& a, const auto& b) { return a.second.arrival < b.second.arrival; });
    slots_.erase(oldest);
  }
  slots_[connectionId] = Slot{ipv4, nextArrival_++, 0};
}

void Protocol1SlotChooser::Gone(const UUID& connectionId) {
  CheckedLock hold(lock_);
  slots_.erase(connectionId);
}

void Protocol1SlotChooser::Used(const UUID& connectionId) {
  CheckedLock hold(lock_);
  auto it = slots_.find(connectionId);
  if (it != slots_.end()) it->second.used = std::max<uint64_t>(1, GetDefaultScheduler()->GetTickCount64());
}

bool Protocol1SlotChooser::ChooseConnectionToClose(UUID* connectionId) {
  CheckedLock hold(lock_);
  // Closed by now (its disconnect may still be on its way) or a name the
  // listener does not hold: either way not a candidate any more.
  if (lastChoice_ != UUID()) slots_.erase(lastChoice_);
  lastChoice_ = UUID();
  std::unordered_map<uint32_t, int> held;
  int most = 0;
  for (const auto& [id, slot] : slots_) most = std::max(most, ++held[slot.ipv4]);
  // (used, since): never used sorts first, by arrival; the rest by their
  // last handled call.
  const UUID* chosen = nullptr;
  std::tuple<bool, uint64_t> chosenKey;
  for (const auto& [id, slot] : slots_) {
    if (held[slot.ipv4] != most) continue;
    const std::tuple<bool, uint64_t> key(slot.used != 0, slot.used != 0 ? slot.used : slot.arrival);
    if (!chosen || key < chosenKey) {
      chosen = &id;
      chosenKey = key;
    }
  }
  if (!chosen) return false;
  *connectionId = *chosen;
  lastChoice_ = *chosen;
  return true;
}

void Protocol1SlotChooser::Clear() {
  CheckedLock hold(lock_);
  slots_.clear();
  lastChoice_ = UUID();
}

}  // namespace corvane::talvenor::server
