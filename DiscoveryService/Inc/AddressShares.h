// What each peer address holds of a bounded table, entry by entry, so that
// the table is shared only when it runs out: while there is room any
// address may take it, however much it holds already. Once the table is
// full, an address holding no more than its fair part (the table over the
// addresses holding entries, itself counted) may take the place of the
// newest entry of the address holding most; one holding more is refused.
// So a single address can fill an empty table, and no set of addresses
// can keep a newcomer out. Amounts are counted in whatever unit the table
// is bounded in (entries, bytes). Not thread-safe: the owner's lock covers
// it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "Uuid.h"

namespace corvane::talvenor::server {

class AddressShares {
 public:
  explicit AddressShares(uint64_t total) : total_(total) {}

  uint64_t Total() const { return total_; }
  uint64_t Held(uint32_t address) const;
  // The address's part of a full table: the table over the addresses
  // holding entries, the address itself among them.
  uint64_t FairPart(uint32_t address) const;
  // Records an entry of address holding amount. An entry already held by
  // the same address keeps its place in the order of arrival; one held by
  // another address moves and counts as new.
  void Set(const UUID& key, uint32_t address, uint64_t amount);
  // Forgets the entry; unknown keys are ignored. An address that holds
  // nothing is forgotten, so the maps never outgrow the table.
  void Remove(const UUID& key);
  // The address the entry is held under; 0 for an unknown key.
  uint32_t AddressOf(const UUID& key) const;
  // The newest entry of the address holding most, when that address is not
  // `except` and holds more than `than`.
  bool NewestOfLargest(uint32_t except, uint64_t than, UUID* key, uint32_t* address) const;
  void Clear();

 private:
  struct Entry {
    uint32_t address = 0;
    uint64_t amount = 0;
    uint64_t arrival = 0;
  };
  struct Holding {
    uint64_t held = 0;
    // Arrival -> key, newest last.
    std::map<uint64_t, UUID> entries;
  };

  void Reorder(uint32_t address, uint64_t before, uint64_t after);

  const uint64_t total_;
  uint64_t nextArrival_ = 1;
  std::map<UUID, Entry> entries_;
  std::unordered_map<uint32_t, Holding> holdings_;
  // (held, address) of every holding address; the largest last.
  std::set<std::pair<uint64_t, uint32_t>> byHeld_;
};

// The entries a full table dropped over an interval, by the address each
// was dropped for and the address that lost it, so that one line per
// interval shows the scale of an attack that per-entry lines (rate-limited)
// hide. At most kMaxAddresses addresses are named on each side; the rest
// are counted together. Not thread-safe: the owner's lock covers it.
class EvictionTally {
 public:
  static constexpr size_t kMaxAddresses = 256;
  // Addresses named in a summary, the most first.
  static constexpr size_t kNamed = 8;

  void Note(uint32_t forAddress, uint32_t fromAddress);
  uint64_t Dropped() const { return dropped_; }
  // "N for A (n), B (m), ...; from C (k), ..." and a fresh start; empty when
  // nothing was dropped.
  std::string Take();

 private:
  uint64_t dropped_ = 0;
  std::map<uint32_t, uint64_t> for_;
  std::map<uint32_t, uint64_t> from_;
  uint64_t otherFor_ = 0;
  uint64_t otherFrom_ = 0;
};

}  // namespace corvane::talvenor::server
