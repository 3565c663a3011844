// What peers make transport connections hold before a message is complete or
// acknowledged (the body of a frame still arriving, the pieces of a message
// still missing its last one, records the peer has not acknowledged, frames
// its socket has not taken), counted over every connection of the process.
// Each connection may hold up to its own limits; together they hold at most
// the budget's limit: once a count takes the total past it, holders are shed
// (their connections closed) until what is left fits. What peers sent and did
// not finish goes first, largest first; only then what the process holds for
// peers (answers not yet taken or acknowledged), so that stalled senders
// cannot make room for themselves by closing a client that reads its answers.
// Among those the holder that would need longest to take what it still holds,
// at the pace its peer has been taking bytes, goes first; one whose peer took
// nothing over a whole pace window goes before any that takes, the longest
// idle first. A peer whose socket takes a few bytes now and then keeps a pace
// of a few bytes, so it goes before a client that reads its large list
// steadily.
//
// Every holder's progress is read on the budget's one clock when it reports
// it. Thread-safe. A holder's count stays until it sets 0 or is removed; its
// pace is kept until it is removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "ThreadAnnotations.h"

namespace corvane {

class HeldBytesBudget {
 public:
  static constexpr uint64_t kProcessLimitBytes = 256ull << 20;
  // The span over which a peer's pace is measured; older progress fades.
  static constexpr int64_t kPaceWindowMs = 5000;
  // Every holder's pace is reckoned as if its peer had taken kCreditBytes
  // more over kCreditMs more: a slow start (64 KiB/s) for one that has not
  // taken anything yet.
  static constexpr double kCreditBytes = 64 * 1024;
  static constexpr double kCreditMs = 1000;

  class Holder {
   public:
    virtual ~Holder() = default;
    // Starts closing the holder's connection; its count goes once it lets
    // go of the bytes. Called with the budget's lock held, on any thread: it
    // must not block, call the budget, or take any lock.
    virtual void Shed() = 0;
  };

  enum class Kind {
    // Bytes a peer sent of a message it has not finished.
    kUnfinished,
    // Anything else held for a peer; shed only when no unfinished holder
    // is left to shed.
    kHeldForPeer,
  };

  // The one budget of the process's transports.
  static HeldBytesBudget& Process();

  // monotonicMs: the clock every holder's progress is read on (the
  // platform's monotonic clock unless given).
  explicit HeldBytesBudget(uint64_t limitBytes, std::function<int64_t()> monotonicMs = {});
  HeldBytesBudget(const HeldBytesBudget&) = delete;
  HeldBytesBudget& operator=(const HeldBytesBudget&) = delete;

  // What holder holds now (0: nothing counted); may shed holders. A holder
  // keeps one kind: the one of its latest Set. tookBytes: what its peer's
  // socket took since the holder's previous Set; a fall of the held bytes
  // for any other reason (an acknowledgement among them) is not progress.
  // O(log n) unless it sheds.
  void Set(Holder* holder, uint64_t bytes, Kind kind = Kind::kHeldForPeer, uint64_t tookBytes = 0)
      EXCLUDES(mutex_);
  // Forgets holder and its pace; no Shed of it runs once this returns.
  void Remove(Holder* holder) EXCLUDES(mutex_);
  uint64_t Total() EXCLUDES(mutex_);
  uint64_t Limit() const { return limit_; }

 private:
  struct Entry {
    uint64_t bytes = 0;
    Kind kind = Kind::kHeldForPeer;
    bool shed = false;
    // When the holder was first set, when it last began to hold after
    // holding nothing, and when its peer last took anything.
    int64_t firstMs = 0;
    int64_t holdingSinceMs = 0;
    int64_t tookMs = 0;
    // Bytes taken, each fading by e every kPaceWindowMs, as of tookMs.
    double fadedTook = 0;
  };
  // Where a holder of answers stands: taking nothing for a whole window
  // (tier 2, key: ms idle) or taking at a pace (tier 1, key: ms it would
  // need to take what it holds at that pace). Higher is shed first.
  struct Standing {
    int tier;
    double key;
  };
  static Standing Judge(const Entry& entry, int64_t now);
  static bool ShedsFirst(const Entry& a, const Entry& b, int64_t now);

  const uint64_t limit_;
  const std::function<int64_t()> monotonicMs_;
  // Taken by a connection's own lock holders (the transport's receive and
  // send paths) last of all; Holder::Shed runs under it and takes nothing.
  CheckedMutex mutex_;
  std::map<Holder*, Entry> holders_ GUARDED_BY(mutex_);
  uint64_t total_ GUARDED_BY(mutex_) = 0;
  // total_ less what shed holders still count.
  uint64_t kept_ GUARDED_BY(mutex_) = 0;
};

// One connection's single share of a budget, fed by everything that holds
// bytes for its peer: what the connection itself holds (set whole) and the
// frame queues of the sockets it writes on (each adds what it changed), so
// that a peer is judged once, by every byte held for it and every byte it
// took, however often its socket changes. Shedding marks it; the connection
// that owns it closes itself. Thread-safe; its lock is taken under the
// owner's and the queues' locks and takes only the budget's.
class HeldBytesAccount final : public HeldBytesBudget::Holder {
 public:
  explicit HeldBytesAccount(HeldBytesBudget& budget = HeldBytesBudget::Process()) : budget_(budget) {}
  ~HeldBytesAccount() override { budget_.Remove(this); }
  HeldBytesAccount(const HeldBytesAccount&) = delete;
  HeldBytesAccount& operator=(const HeldBytesAccount&) = delete;

  // What the owner holds now for its peer and of its peer's unfinished
  // messages. framesAreViews: what its sockets queue are views into the
  // bytes it holds for the peer, counted once with them.
  void SetOwn(uint64_t forPeer, uint64_t unfinished, bool framesAreViews) EXCLUDES(mutex_);
  // A socket's queue grew (or fell) by change while the socket took
  // tookBytes.
  void AddQueued(int64_t change, uint64_t tookBytes) EXCLUDES(mutex_);
  // Leaves the budget with what the owner holds, and any mark of a shed;
  // what sockets still queue is counted again at their next change.
  void Forget() EXCLUDES(mutex_);
  // Whether the budget shed it since the last call.
  bool TakeShed() { return shed_.exchange(false); }
  void Shed() override { shed_.store(true); }

 private:
  void Count(uint64_t tookBytes) REQUIRES(mutex_);

  HeldBytesBudget& budget_;
  CheckedMutex mutex_;
  uint64_t forPeer_ GUARDED_BY(mutex_) = 0;
  uint64_t unfinished_ GUARDED_BY(mutex_) = 0;
  uint64_t queued_ GUARDED_BY(mutex_) = 0;
  bool framesAreViews_ GUARDED_BY(mutex_) = false;
  // What the budget was told last: most changes leave it the same and need
  // not take its lock.
  uint64_t counted_ GUARDED_BY(mutex_) = 0;
  HeldBytesBudget::Kind countedKind_ GUARDED_BY(mutex_) = HeldBytesBudget::Kind::kHeldForPeer;
  std::atomic<bool> shed_{false};
};

}  // namespace corvane
