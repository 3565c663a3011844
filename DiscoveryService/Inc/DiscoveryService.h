// The protocol-1 discovery service: the registry that older clients and
// displays reach by RPC over the message transport on `port` (53200), with a
// second transport on `port` + 1 (53201) that carries calls back to clients.
//
// Displays report themselves with UpdateDisplay and are purged once silent
// for more than 300000 ms (checked on every 301st pass of the service's
// 100 ms loop). Clients register a callback connection with AddNotify and
// receive the display list with RequestDisplayEnumeration as one-way
// callbacks of at most 1000 records (layout in DiscoveryServiceStubImpl.h).
// Through the bridge it hands its own displays to the protocol-2 registry and
// keeps the displays published there ("foreign" displays), listed after its
// own.
//
// Until Initialize has succeeded, and again after Shutdown, AddNotify,
// RemoveNotify, RequestDisplayEnumeration and UpdateDisplay return
// Result_NotInitialized and change nothing; the bridge entry points work in
// any state.
//
// Threads: its own loop (purge and a statistics line every 60 s), the
// transports' delivery threads (the stub, OnEvent), the list thread (copies
// and writes the enumeration lists), the bridge's thread
// (StoreForeignDisplay) and the protocol-2 registry's work thread
// (RemoveDisplayByUuid). `lock_` guards the maps and the objects made by
// Initialize; nothing that can wait for another thread is called under it
// (the purge hands its removals to the bridge under it; they only post).
//
// Lock order around the service, outermost first:
//   the stub's serviceLock_ (shared for each RPC call, exclusive to detach)
//   and the bridge's serviceLock_ (across each bridge call into the service)
//   checkLock_ (across a registration check)
//   lock_ (re-entrant)
//   the list thread's queue lock (the enumeration posts a list build under
//     lock_)
//   the callback sender's mapLock_, then its queue or retired lock, then
//     its budget lock (AddNotify and the statistics call it under lock_, as
//     do the enumeration and the retry of owed lists when they ask for room;
//     removals and the list thread's writes call it after letting lock_ go)
//   the transports' and RPC endpoints' own locks, each a leaf to the service
// lock_ is a framework lock and stays out of the compiler's lock analysis.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AddressShares.h"
#include "CpuUsage.h"
#include "DisplayInfo.h"
#include "ICrossCommunicator.h"
#include "IRpc.h"
#include "Protocol1SlotChooser.h"
#include "ITransport.h"
#include "RefCount.h"
#include "RpcCallbackThread.h"
#include "Scheduler.h"
#include "Thread.h"
#include "ThreadAnnotations.h"
#include "ThreadContext.h"
#include "Uuid.h"

namespace corvane::talvenor::server {

class DiscoveryServiceStubImpl;

class TalvenorDiscoveryService : public Thread, public ITransport::ITransportNotify, public virtual IRefCountImpl {
 public:
  using DisplayInfo = IDiscoveryService::DisplayInfo;

  // A display that reports itself here, with the UTC ms of its last update
  // and the peer address whose share of the table it counts under.
  class DisplayInfoInternal : public DisplayInfo {
   public:
    uint64_t lastUpdateTime = 0;
    uint32_t sourceIpv4 = 0;
  };

  // Makes a listening framed message transport on a port (one reference in
  // *out); the service wraps it in the reconnecting adapter and chooses
  // which of its connections a full listener closes.
  using TransportMaker = std::function<int(uint16_t port, ITransport** out)>;

  static constexpr uint32_t kBatchSize = 1000;
  static constexpr uint64_t kPurgeAgeMs = 300000;
  static constexpr uint32_t kPurgeEveryPasses = 300;
  static constexpr uint64_t kStatisticsIntervalMs = 60000;
  static constexpr uint32_t kPassMs = 100;
  // What the adapter makes of the callback transport's requested 5 ms.
  static constexpr int kCallbackWriteTimeoutMs = 10000;
  // Bounds on what peers may make the service hold. An UpdateDisplay past
  // one is refused (Result_InvalidArgument for a long string, Result_Fail
  // for a display past the count or the bytes) and changes nothing; an
  // AddNotify past the registrations gets Result_Fail. While a table has
  // room, any peer address may take it. A full one is shared by the peer
  // address of the calling connection (AddressShares): an address holding
  // no more than its fair part takes the place of the newest entry of the
  // address holding most, which loses that display or registration; one
  // holding more is refused. Displays learned over protocol 2 are bounded
  // there and count against none of these.
  static constexpr size_t kMaxStringBytes = 64 * 1024;
  static constexpr size_t kMaxDisplays = 10000;
  // The strings of every stored display together.
  static constexpr uint64_t kMaxDisplayBytes = 32ull << 20;
  static constexpr size_t kMaxRegistrations = 256;
  // A registration whose callback connection is missing, or holds callbacks
  // none of which went out, for this long is dropped: longer than one write
  // that waits out the whole write time-out and then counts as written.
  static constexpr uint64_t kRegistrationStallMs = kCallbackWriteTimeoutMs + 2000;
  static constexpr uint32_t kRegistrationCheckPasses = 10;
  // Entries a full table dropped are summed up in one Warning per interval
  // ("Displays dropped in the last ... ms: N for ...; from ...").
  static constexpr uint64_t kDropLineMs = 5000;

  // The bounds above, and the callback thread's byte budget; tests use
  // smaller ones.
  struct Limits {
    size_t displays = kMaxDisplays;
    uint64_t displayBytes = kMaxDisplayBytes;
    size_t registrations = kMaxRegistrations;
    uint64_t callbackBytes = RpcCallbackThread::kMaxTotalQueuedBytes;
  };

  // Nothing listens until Initialize. An empty maker uses the default.
  explicit TalvenorDiscoveryService(uint16_t port, TransportMaker maker = {});
  TalvenorDiscoveryService(uint16_t port, TransportMaker maker, const Limits& limits);
  // Shutdown, then the rest is released.
  ~TalvenorDiscoveryService() override;

  // Transports on port and port + 1, the RPC endpoints, the callback thread,
  // the stub, and the service's thread. A failing step is logged and its
  // code returned; what was made stays until Shutdown.
  int Initialize();
  // Stops everything Initialize started, in the order that keeps every late
  // call out: the stub first (waiting for calls in progress), then both
  // transports, the service's thread, the callback thread and the bridge.
  // Waits; never call it from a delivery thread of these transports.
  // Idempotent.
  void Shutdown();

  // A second call with the same pair changes nothing; a caller or a
  // callback connection already registered with another partner keeps its
  // registration and nothing is added. A caller whose connection is gone
  // (its disconnect may have come before the call was delivered) is not
  // registered: nothing would ever remove it.
  int AddNotify(const UUID& callerId, const UUID& callbackConnectionId, const UUID& objectId);
  // 0 also for an unknown caller.
  int RemoveNotify(const UUID& callerId);
  // knownStamp equal to the current stamp (and not 0): 0, nothing sent,
  // unless the caller still waits for a list it was promised. A caller
  // without AddNotify: Result_Fail, nothing sent. The callback side's bytes
  // are shared by the callers' peer addresses (RpcCallbackThread): a
  // request whose address is past its part while no room is left gets
  // Result_Fail, nothing sent. The list replaces one of the caller's that
  // is still waiting to start. When the list of the current version is
  // already built it is queued at once; otherwise the request waits for the
  // list thread, which builds each version once for all its requests and
  // queues it, and the answer is 0. A list answered 0 that finds no room
  // then is owed: it is tried again on every pass of the service's thread
  // until it is queued or the registration ends.
  int RequestDisplayEnumeration(const UUID& callerId, bool extended, uint64_t knownStamp, uint64_t* currentStamp);
  // callerId: the RPC connection the update came on, under any name it
  // carried, whose peer address the display counts under (the adapter's
  // record remembers it, so also after it has gone); nil (or a connection
  // never seen) counts a new display under address 0 and leaves a known one
  // where it was.
  int UpdateDisplay(const UUID& id, const std::string& name, const std::string& secondaryName, const uint32_t* ipv4,
                    uint16_t port, uint32_t flags, const std::string& appData, const UUID& callerId = UUID());

  // From the bridge: a display of the protocol-2 registry, stored or gone.
  // Both always change the stamp.
  void StoreForeignDisplay(const DisplayInfo& display);
  void RemoveDisplayByUuid(const UUID& id);
  // The bridge; an empty pointer detaches it.
  void SetCrossCommunicator(std::shared_ptr<ICrossCommunicator> crossCommunicator);

  // One purge pass now (the thread runs one every 301st pass).
  void PurgeStaleDisplays();
  // Drops the registrations whose callback connection has been missing or
  // stalled for kRegistrationStallMs (the thread checks about every second).
  void CheckRegistrations();
  // The same as of nowMs (UTC ms).
  void CheckRegistrations(uint64_t nowMs) EXCLUDES(checkLock_);
  // The displays the peer address holds.
  uint64_t DisplaysHeldBy(uint32_t ipv4);
  // One Warning per kDropLineMs for each table that dropped entries to make
  // room: how many, for which addresses and from which; the thread calls it
  // every pass (nowMs: UTC ms).
  void LogDrops(uint64_t nowMs);

  // The callback thread's connection queues and queued callbacks (0 and 0
  // when it is not running).
  void GetCallbackStatistics(int* connections, int* pending);

  // A call on the connection was handled: it counts as use when a full
  // listener picks a connection to close.
  void NoteHandledCall(const UUID& callerId);

  // Never decreases, and changes with every change of the display set.
  uint64_t GetChangeStamp() const { return changeStamp_.load(); }

  // Called on the list thread before each list it builds (tests watch where
  // and how often lists are built).
  void SetListBuildHook(std::function<void()> hook);

  int OnDataReady(const UUID& connectionId, const UUID& messageType, IDataStream* data) override;
  // A disconnect of a registered caller's RPC or callback connection
  // removes its registration.
  int OnEvent(const UUID& connectionId, int event) override;
  bool ThreadFunc() override;

 private:
  int DoInitialize();
  // The maker's transport on port wrapped in the adapter, with chooser
  // deciding which connection a full listener closes; *inner keeps the
  // framed transport.
  int MakeTransport(uint16_t port, Protocol1SlotChooser* chooser, RefPtr<ITransport>* inner,
                    RefPtr<ITransport>* out);
  int DoAddNotify(const UUID& callerId, const UUID& callbackConnectionId);
  // The peer address of a connection of the RPC transport under any name it
  // carried, also a while after it has gone (the adapter's record); false
  // for a connection never seen. Never under lock_.
  bool CallerAddress(const UUID& callerId, uint32_t* ipv4);
  // The adapter's record of a connection of transport, by any name.
  static bool FirstName(ITransport* transport, const UUID& name, UUID* first, uint32_t* ipv4);
  // A connection of the RPC or the callback transport, by any name, counts
  // as used with its chooser; a registration naming a callback connection
  // or a list queued for it is its use. Never under lock_.
  void NoteUsed(bool callback, const UUID& connectionId);
  void NoteCallbackUsed(const UUID& connectionId);
  int DoRemoveNotify(const UUID& callerId);
  int DoRequestDisplayEnumeration(const UUID& callerId, bool extended, uint64_t knownStamp, uint64_t* currentStamp);
  int DoUpdateDisplay(DisplayInfoInternal record, bool addressKnown);
  void DoOnEvent(const UUID& connectionId, int event);
  void LogStatistics();
  // max(now, previous + 1), so a client never holds a stamp that a later
  // change repeats.
  void BumpChangeStamp();
  // Takes the caller's registration out of both maps; the callback
  // connection to drop, if any, goes to *dropped. lock_ held.
  bool UnregisterLocked(const UUID& callerId, UUID* dropped);
  // Makes room for record (replacing one of held bytes when known) in a
  // full table by dropping the newest displays of the address holding most:
  // false, with the refusal logged, when record's address would hold more
  // than its fair part or no address holds more than it. lock_ held.
  bool MakeRoomForDisplayLocked(const DisplayInfoInternal& record, uint64_t held, bool known);
  // Takes a stored display out of the table and its shares, and tells the
  // bridge. lock_ held.
  void DropDisplayLocked(std::map<UUID, DisplayInfoInternal>::iterator it);
  // Whether the caller's last list was refused after its request was
  // answered, and marking it so (or not); a list queued is remembered as
  // possibly waiting.
  bool ListOwed(const UUID& callerId);
  void SetListOwed(const UUID& callerId, bool owed, bool extended);
  // The callers whose waiting lists the callback side dropped for another
  // address's room owe them again.
  void OweDisplaced(const std::vector<UUID>& connections);
  // Hands the owed lists that now have room to the list thread.
  void RetryOwedLists();
  // The peer address whose part of the callback bytes the caller's lists
  // count in. lock_ held.
  uint32_t AccountLocked(const UUID& callerId) const;
  void NoteListQueued(const UUID& callerId, const UUID& connectionId, bool extended);
  // The enumeration batches of list; empty when a stream cannot be made.
  static std::vector<RefPtr<IDataStream>> ListBatches(bool extended, const std::vector<DisplayInfo>& list);
  // The list thread's task: builds the lists the waiting requests need, one
  // version at a time, and queues them, until no request waits.
  void BuildLists();

  const uint16_t port_;
  TransportMaker maker_;
  const Limits limits_;
  std::atomic<bool> initialized_{false};
  bool shutdown_ = false;
  std::atomic<uint64_t> changeStamp_{0};

  std::unique_ptr<Scheduler::FastMutex> lock_;
  RefPtr<IRpc> rpc_;
  RefPtr<ITransport> transport_;
  RefPtr<IRpc> callbackRpc_;
  RefPtr<RpcCallbackThread> callbackThread_;
  RefPtr<ITransport> callbackTransport_;
  // The framed transports under the adapters, whose listeners ask the
  // choosers.
  RefPtr<ITransport> innerTransport_;
  RefPtr<ITransport> innerCallbackTransport_;
  Protocol1SlotChooser slots_;
  Protocol1SlotChooser callbackSlots_;
  RefPtr<DiscoveryServiceStubImpl> stub_;
  std::map<UUID, UUID> callerToConnection_;
  std::map<UUID, UUID> connectionToCaller_;
  std::map<UUID, DisplayInfoInternal> displays_;
  std::map<UUID, DisplayInfo> foreignDisplays_;
  // String bytes of displays_.
  uint64_t displayBytes_ = 0;
  // What each peer address holds of displays_ (count, bytes) and of the
  // registrations (by caller).
  AddressShares displayShares_;
  AddressShares displayByteShares_;
  AddressShares registrationShares_;
  // What the full tables dropped since dropsSince_ (UTC ms), for LogDrops.
  EvictionTally displayDrops_;
  EvictionTally registrationDrops_;
  uint64_t dropsSince_ = 0;
  // Callers whose list the callback side refused, or dropped for another's
  // room, after their request was answered 0, and whether it is extended.
  std::map<UUID, bool> owedLists_;
  // owedLists_.size(), for the short cut that takes no lock.
  std::atomic<size_t> owedCount_{0};
  // The batches of the list as of a stamp, plain and extended.
  struct CachedList {
    uint64_t stamp = 0;
    std::vector<RefPtr<IDataStream>> batches;
    // Of all batches: what the next list of the mode will hold, about.
    uint64_t bytes = 0;
  };
  CachedList lists_[2];
  // A request waiting for the list of its version (or a newer one), one per
  // caller: a later request of the caller replaces it.
  struct WaitingList {
    bool extended = false;
    uint64_t stamp = 0;
  };
  std::map<UUID, WaitingList> waitingLists_;
  // Callers with a list queued that may still be waiting to start, and
  // whether it is extended: a newer version built for anyone replaces it.
  std::map<UUID, bool> queuedLists_;
  // BuildLists is posted or running; it alone clears this.
  bool building_ = false;
  // Builds the lists, off the threads that deliver calls.
  RefPtr<ThreadContext> lister_;
  std::function<void()> buildHook_;
  // Held across a registration check, so that checks never overlap.
  CheckedMutex checkLock_;
  // Callback connections found missing, since when (UTC ms).
  std::map<UUID, uint64_t> missingSince_ GUARDED_BY(checkLock_);
  std::shared_ptr<ICrossCommunicator> crossCommunicator_;

  std::atomic<uint32_t> enumerationCount_{0};
  std::atomic<uint32_t> updateCount_{0};
  std::atomic<uint32_t> purgeCount_{0};
  CpuUsage cpuUsage_;
  // The service thread's own.
  uint32_t passes_ = 0;
  uint32_t checkPasses_ = 0;
  int64_t lastStatisticsTime_ = 0;
  // Cuts the pause between passes short when stopping.
  std::unique_ptr<Scheduler::Event> wake_;
};

}  // namespace corvane::talvenor::server
