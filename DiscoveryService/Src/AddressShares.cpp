/*
 * Tracks how much each IPv4 address holds across keyed entries, and tallies evictions by address
 * for one log line. Each key maps to one entry with an address, an amount and an arrival number.
 * Each address's holding sums its entries' amounts and orders them by arrival. byHeld_ orders
 * addresses by that sum, so NewestOfLargest can walk down from the largest holder. Set and Remove
 * keep the three maps in step through Reorder. EvictionTally counts drops per receiving and per
 * source address, and Take turns the counts into text and resets.
 */
#include "AddressShares.h"

#include <algorithm>
#include <vector>

#include "StringUtils.h"

namespace corvane::talvenor::server {

uint64_t AddressShares::Held(uint32_t address) const {
  auto it = holdings_.find(address);
  return it == holdings_.end() ? 0 : it->second.held;
}

uint64_t AddressShares::FairPart(uint32_t address) const {
  // An address with no holding yet counts as one more holder. With total_ 100 and 3 holders, a
  // newcomer gets 100/4 = 25, while a present holder gets 100/3 = 33.
  const uint64_t holders = holdings_.size() + (holdings_.count(address) == 0 ? 1 : 0);
  return total_ / holders;
}

// Zero sums are kept out of byHeld_, so an address holding nothing is never picked as largest.
void AddressShares::Reorder(uint32_t address, uint64_t before, uint64_t after) {
  if (before != 0) byHeld_.erase({before, address});
  if (after != 0) byHeld_.insert({after, address});
}

void AddressShares::Set(const UUID& key, uint32_t address, uint64_t amount) {
  auto it = entries_.find(key);
  // For the same key at the same address only the amount changes; the arrival, and so the entry's
  // age, stays.
  if (it != entries_.end() && it->second.address == address) {
    Holding& holding = holdings_[address];
    const uint64_t before = holding.held;
    holding.held = holding.held - it->second.amount + amount;
    it->second.amount = amount;
    Reorder(address, before, holding.held);
    return;
  }
  // A key moving to another address leaves its old holding first and arrives anew, becoming the
  // newest entry at the new address.
  if (it != entries_.end()) Remove(key);
  const uint64_t arrival = nextArrival_++;
  entries_[key] = Entry{address, amount, arrival};
  Holding& holding = holdings_[address];
  const uint64_t before = holding.held;
  holding.held += amount;
  holding.entries.emplace(arrival, key);
  Reorder(address, before, holding.held);
}

void AddressShares::Remove(const UUID& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const Entry entry = it->second;
  entries_.erase(it);
  auto holding = holdings_.find(entry.address);
  if (holding == holdings_.end()) return;
  const uint64_t before = holding->second.held;
  // Clamped so the sum cannot wrap below zero.
  holding->second.held -= std::min(before, entry.amount);
  holding->second.entries.erase(entry.arrival);
  Reorder(entry.address, before, holding->second.held);
  if (holding->second.entries.empty()) {
    // Reorder may have reinserted a nonzero leftover sum, and that pair goes too before the
    // holding is dropped.
    byHeld_.erase({holding->second.held, entry.address});
    holdings_.erase(holding);
  }
}

uint32_t AddressShares::AddressOf(const UUID& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.address;
}

bool AddressShares::NewestOfLargest(uint32_t except, uint64_t than, UUID* key, uint32_t* address) const {
  // Walks from the largest sum down, with equal sums taken higher address first. It stops at the
  // first sum not above than, since every later one is no larger.
  for (auto it = byHeld_.rbegin(); it != byHeld_.rend(); ++it) {
    if (it->first <= than) return false;
    if (it->second == except) continue;
    // The newest entry is the one with the highest arrival number.
    const Holding& holding = holdings_.at(it->second);
    if (holding.entries.empty()) return false;
    *key = holding.entries.rbegin()->second;
    *address = it->second;
    return true;
  }
  return false;
}

void AddressShares::Clear() {
  entries_.clear();
  holdings_.clear();
  byHeld_.clear();
}

namespace {

void Count(std::map<uint32_t, uint64_t>* counts, uint64_t* other, uint32_t address) {
  auto it = counts->find(address);
  if (it != counts->end()) {
    ++it->second;
  } else if (counts->size() < EvictionTally::kMaxAddresses) {
    counts->emplace(address, 1);
  } else {
    ++*other;
  }
}

std::string Named(const std::map<uint32_t, uint64_t>& counts, uint64_t other) {
  std::vector<std::pair<uint64_t, uint32_t>> order;
  for (const auto& [address, n] : counts) order.push_back({n, address});
  // Most counts come first, and equal counts are ordered by lower address.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string text;
  uint64_t rest = other;
  for (size_t i = 0; i < order.size(); ++i) {
    // Addresses past the first kNamed are folded into the others count, together with the overflow
    // from Count.
    if (i >= EvictionTally::kNamed) {
      rest += order[i].first;
      continue;
    }
    if (!text.empty()) text += ", ";
    text += FormatIPv4(order[i].second) + " (" + std::to_string(order[i].first) + ")";
  }
  if (rest != 0) text += (text.empty() ? "" : ", ") + std::string("others (") + std::to_string(rest) + ")";
  return text;
}

}  // namespace

void EvictionTally::Note(uint32_t forAddress, uint32_t fromAddress) {
  ++dropped_;
  Count(&for_, &otherFor_, forAddress);
  Count(&from_, &otherFrom_, fromAddress);
}

std::string EvictionTally::Take() {
  // Returns an empty string when nothing was dropped since the last Take.
  if (dropped_ == 0) return {};
  std::string text = std::to_string(dropped_) + " for " + Named(for_, otherFor_) + "; from " + Named(from_, otherFrom_);
  *this = EvictionTally();
  return text;
}

}  // namespace corvane::talvenor::server
