// Which connection a full listener of the protocol-1 service closes for a
// waiting peer. Only calls the service handled count as use, so a peer
// that keeps its connection busy with frames nothing handles is no better
// than a silent one: among the connections of the peer addresses that hold
// the most, one that never carried a handled call goes first (the oldest),
// else the one whose last handled call is oldest.
//
// Connections are named by the name the adapter announced them under (its
// record's first name): calls made under a later name are counted there by
// the caller. The chooser is set on the adapter, which closes the socket the
// named connection holds now; a choice that did not close anything is not
// made again.
#pragma once

#include <cstdint>
#include <map>

#include "ITransport.h"
#include "ThreadAnnotations.h"
#include "Uuid.h"

namespace corvane::talvenor::server {

class Protocol1SlotChooser final : public IListenerSlots::IChooser {
 public:
  // Connections remembered at most; the oldest is forgotten past it.
  static constexpr size_t kMaxSlots = 1024;

  void Connected(const UUID& connectionId, uint32_t ipv4) EXCLUDES(lock_);
  void Gone(const UUID& connectionId) EXCLUDES(lock_);
  // A call on the connection was handled (or, for a callback connection, a
  // list was queued for it).
  void Used(const UUID& connectionId) EXCLUDES(lock_);
  bool ChooseConnectionToClose(UUID* connectionId) override EXCLUDES(lock_);
  void Clear() EXCLUDES(lock_);

 private:
  struct Slot {
    uint32_t ipv4 = 0;
    uint64_t arrival = 0;
    // Tick of the last handled call; 0 for none.
    uint64_t used = 0;
  };

  CheckedMutex lock_;
  std::map<UUID, Slot> slots_ GUARDED_BY(lock_);
  uint64_t nextArrival_ GUARDED_BY(lock_) = 1;
  // The last choice: still listed when asked again, it closed nothing.
  UUID lastChoice_ GUARDED_BY(lock_);
};

}  // namespace corvane::talvenor::server
