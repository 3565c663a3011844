/*
 * Keeps a table of displays published by callers, pairs callers with callback connections, and
 * sends each registered caller the display list over a second transport one port up. Initialize
 * builds the two transports, their RPC objects, the callback thread, the stub and the list thread
 * in that order, then starts the periodic pass in ThreadFunc; Shutdown takes them apart. Tables,
 * registrations and cached lists share lock_, while initialized_, changeStamp_ and owedCount_ are
 * atomics read without it. Each table change moves changeStamp_; lists are built on the list
 * thread once per stamp and shared by every request of that version. When a limit is reached, an
 * address within its fair part evicts the newest entry of the address holding most.
 */
#include "DiscoveryService.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "CrashLog.h"
#include "DiscoveryServiceStubImpl.h"
#include "Locks.h"
#include "Logger.h"
#include "Network.h"
#include "ProcessStatistics.h"
#include "Result.h"
#include "StringUtils.h"
#include "TransportAdapter.h"

namespace corvane::talvenor::server {

namespace {

// Joins by literal concatenation, so name must be a string literal.
#define SERVICE_FUNCTION(name) "corvane::talvenor::server::TalvenorDiscoveryService::" name
// Lines carry the public operation's name, whichever helper writes them.
#define SERVICE_RECORD(var, flags, verbosity, name) \
  ::corvane::LogRecord var((flags), (verbosity), __FILE__, __LINE__, SERVICE_FUNCTION(name))
// The arguments sit inside the Print call, so calls such as ToString() run only when the record is
// enabled; the do-while makes the macro one statement after an if.
#define SERVICE_LOG(flags, verbosity, name, ...)                         \
  do {                                                                   \
    SERVICE_RECORD(service_record_, flags, verbosity, name);             \
    if (service_record_.IsEnabled()) service_record_.Print(__VA_ARGS__); \
  } while (0)

// The default transport maker, used when the constructor gets an empty maker; the 0 is passed on
// as it stands.
int CreateProtocol1Transport(uint16_t port, ITransport** out) {
  return GetDefaultNetwork()->CreateInstance(0, port, out);
}

// Saturates rather than wraps: a count of 3,000,000,000 prints as 2147483647 on the statistics
// line.
int ClampToInt(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX)); }

uint64_t NowMs() { return static_cast<uint64_t>(CurrentUtcTimeMs()); }

// The string bytes a display record holds.
uint64_t RecordBytes(const IDiscoveryService::DisplayInfo& d) {
  // Only the three strings count, not the fixed fields: a name of 3 bytes, an empty secondary name
  // and 10 bytes of app data make 13.
  return d.name.size() + d.secondaryName.size() + d.appData.size();
}

}  // namespace

// Delegates with default-constructed Limits.
TalvenorDiscoveryService::TalvenorDiscoveryService(uint16_t port, TransportMaker maker)
    : TalvenorDiscoveryService(port, std::move(maker), Limits()) {}

// Each share table is sized by the limit it polices. lock_ and wake_ are created here, and every
// other method uses them, so nothing else may run before the constructor returns.
TalvenorDiscoveryService::TalvenorDiscoveryService(uint16_t port, TransportMaker maker, const Limits& limits)
    : port_(port),
      maker_(std::move(maker)),
      limits_(limits),
      displayShares_(limits.displays),
      displayByteShares_(limits.displayBytes),
      registrationShares_(limits.registrations) {
  // An empty std::function would throw when MakeTransport calls it, so the default maker takes its
  // place.
  if (!maker_) maker_ = CreateProtocol1Transport;
  CRASH_LOG_GUARD(SERVICE_FUNCTION("TalvenorDiscoveryService"), [&] {
    lock_.reset(GetDefaultScheduler()->CreateFastMutex());
    wake_.reset(GetDefaultScheduler()->CreateEvent(false, false));
    SERVICE_LOG(Log_Information, 0, "TalvenorDiscoveryService", "Discovery service created");
  });
}

// Shutdown returns at once when it already ran, so an explicit Shutdown before destruction is
// harmless.
TalvenorDiscoveryService::~TalvenorDiscoveryService() {
  CRASH_LOG_GUARD_NOTHROW(SERVICE_FUNCTION("~TalvenorDiscoveryService"), [&] { Shutdown(); });
}

// The handles are moved out under lock_ and torn down after it is released; OnEvent, NoteUsed and
// the other entry points take lock_ themselves.
void TalvenorDiscoveryService::Shutdown() {
  RefPtr<DiscoveryServiceStubImpl> stub;
  RefPtr<IRpc> rpc, callbackRpc;
  RefPtr<ITransport> transport, callbackTransport, inner, innerCallback;
  RefPtr<RpcCallbackThread> callbackThread;
  std::shared_ptr<ICrossCommunicator> bridge;
  {
    ScopedLock hold(lock_.get());
    // A second call does nothing, and since shutdown_ stays set, a later Initialize answers
    // Result_NotInitialized.
    if (shutdown_) return;
    shutdown_ = true;
    // Cleared first, so entry points that check initialized_ without the lock return
    // Result_NotInitialized from here on.
    initialized_.store(false);
    stub = std::move(stub_);
    rpc = std::move(rpc_);
    callbackRpc = std::move(callbackRpc_);
    transport = std::move(transport_);
    callbackTransport = std::move(callbackTransport_);
    inner = std::move(innerTransport_);
    innerCallback = std::move(innerCallbackTransport_);
  }
  // The stub first: a call in progress finishes, later ones find no service.
  if (stub) stub->DetachService();
  // No further calls are dispatched to the stub under this id.
  if (rpc) rpc->UnregisterStub(DiscoveryServiceStubId);
  for (ITransport* t : {transport.Get(), callbackTransport.Get()}) {
    if (t == nullptr) continue;
    // The service is taken off each transport's notify list before it is finalised, so OnEvent is
    // not called for these transports after this.
    t->RemoveNotify(this);
    t->Finalize();
  }
  // Finalised with the adapters: their listeners no longer ask the choosers.
  for (ITransport* t : {inner.Get(), innerCallback.Get()}) {
    // dynamic_cast of a null pointer yields null, so a missing transport is skipped here too. The
    // choosers are slots_ and callbackSlots_, which are cleared just below, so the adapters must
    // forget them first.
    if (auto* slots = dynamic_cast<IListenerSlots*>(t)) slots->SetSlotChooser(nullptr);
    if (t != nullptr) t->Finalize();
  }
  slots_.Clear();
  callbackSlots_.Clear();
  if (rpc) rpc->Detach();
  if (callbackRpc) callbackRpc->Detach();
  // Ends the wait in ThreadFunc early, so Stop does not wait out a full kPassMs.
  wake_->Set();
  Stop();
  RefPtr<ThreadContext> lister;
  {
    ScopedLock hold(lock_.get());
    // lister_ is read under lock_ when a build is posted, so it is taken out under the same lock.
    lister = std::move(lister_);
  }
  // A build in hand finishes and finds the service stopped.
  if (lister) lister->Stop();
  lister.Reset();
  {
    ScopedLock hold(lock_.get());
    callbackThread = std::move(callbackThread_);
    bridge = std::move(crossCommunicator_);
    callerToConnection_.clear();
    connectionToCaller_.clear();
    displays_.clear();
    displayBytes_ = 0;
    displayShares_.Clear();
    displayByteShares_.Clear();
    registrationShares_.Clear();
    owedLists_.clear();
    // Reset with owedLists_, so the lock-free check in ListOwed agrees with the map.
    owedCount_.store(0);
    // Both cached lists are emptied: the plain one at index 0 and the extended one at index 1.
    lists_[0] = lists_[1] = CachedList{};
    waitingLists_.clear();
    queuedLists_.clear();
    foreignDisplays_.clear();
  }
  // Joins the callback work threads; their sends fail fast on the finalised
  // transport.
  callbackThread.Reset();
}

// Wraps DoInitialize in the crash guard and returns its result.
int TalvenorDiscoveryService::Initialize() {
  return CRASH_LOG_GUARD(SERVICE_FUNCTION("Initialize"), [&] { return DoInitialize(); });
}

// The whole setup runs under lock_. Each step runs only when its member is still empty, so a call
// after a partial failure keeps what was built and resumes at the step that failed.
int TalvenorDiscoveryService::DoInitialize() {
  ScopedLock hold(lock_.get());
  SERVICE_RECORD(record, Log_Severe, 0, "Initialize");
  // A running service answers Result_AlreadyInitialized; one that was shut down answers
  // Result_NotInitialized and cannot be started again.
  if (initialized_.load()) return record.ReturnResult(Result_AlreadyInitialized, "Already initialized");
  if (shutdown_) return record.ReturnResult(Result_NotInitialized, "Not initialized.");
  SERVICE_LOG(Log_Information, 0, "Initialize", "Initialization started");

  int result = Result_Ok;
  if (!transport_) {
    // Fills slots_ as the adapter's chooser, innerTransport_ with the raw transport and transport_
    // with the adapter around it.
    if (Failed(MakeTransport(port_, &slots_, &innerTransport_, &transport_))) {
      return record.ReturnResult(Result_Fail, "Unable to create transport");
    }
    if (Failed(result = transport_->Initialize(true, true))) {
      transport_.Reset();
      return record.ReturnResult(result, "Unable to initialize transport");
    }
    transport_->SetIdleConnectionPurgeEnabled(true);
  }
  if (!rpc_) {
    if (Failed(CreateRpc(rpc_.Receive())) || !rpc_) return record.ReturnResult(Result_Fail, "Unable to create RPC");
    if (Failed(result = rpc_->SetTransport(transport_.Get(), 0))) {
      rpc_.Reset();
      return record.ReturnResult(result, "Unable to initialize RPC");
    }
    // Only once the RPC is bound does the service start receiving this transport's events through
    // OnEvent.
    transport_->AddNotify(this);
  }
  if (!callbackTransport_) {
    // Callbacks use the next port: for a port of 7000 the callback transport listens on 7001.
    if (Failed(MakeTransport(static_cast<uint16_t>(port_ + 1), &callbackSlots_, &innerCallbackTransport_,
                             &callbackTransport_))) {
      return record.ReturnResult(Result_Fail, "Unable to create callback transport");
    }
    if (Failed(result = callbackTransport_->Initialize(true, true))) {
      callbackTransport_.Reset();
      return record.ReturnResult(result, "Unable to initialize callback transport");
    }
    // The write timeout is set on the callback transport only; the main transport keeps its
    // default.
    callbackTransport_->SetWriteTimeout(kCallbackWriteTimeoutMs);
    callbackTransport_->SetIdleConnectionPurgeEnabled(true);
    callbackTransport_->AddNotify(this);
  }
  if (!callbackRpc_) {
    if (Failed(CreateRpc(callbackRpc_.Receive())) || !callbackRpc_) {
      return record.ReturnResult(Result_Fail, "Unable to create callbacks RPC");
    }
    if (Failed(result = callbackRpc_->SetTransport(callbackTransport_.Get(), 0))) {
      callbackRpc_.Reset();
      return record.ReturnResult(result, "Unable to initialize callbacks RPC");
    }
  }
  if (!callbackThread_) {
    // The callback thread sends on callbackRpc_, so that RPC must exist first; it gets the
    // callback byte limit.
    callbackThread_.Attach(new RpcCallbackThread(callbackRpc_.Get(), limits_.callbackBytes));
    if (Failed(result = callbackThread_->Initialize())) {
      callbackThread_.Reset();
      return record.ReturnResult(result, "Unable to RPC callback thread");
    }
  }
  if (!stub_) {
    // The stub holds a pointer to this service; Shutdown detaches it before anything else is torn
    // down.
    stub_.Attach(new DiscoveryServiceStubImpl(this));
    rpc_->RegisterStub(DiscoveryServiceStubId, stub_.Get());
  }
  // Lists are built on this thread through PostAlways, away from the thread that delivers calls.
  if (!lister_) lister_.Attach(new ThreadContext(1, 0, "tds-p1-lists"));
  SetName("tds-p1-purge");
  // The service is itself the periodic thread: from here ThreadFunc runs a pass at a time.
  Start(kInfinite);
  // Set last, so any entry point that sees it true finds every member above in place.
  initialized_.store(true);
  SERVICE_LOG(Log_Information, 0, "Initialize", "Discovery service initialization completed");
  return record.ReturnResult(Result_Ok);
}

// Builds the raw transport with maker_ and wraps it in an adapter. If the adapter cannot be made,
// the raw transport is finalised and *out reset, so nothing half-built is left; on success *inner
// keeps the raw transport for Shutdown to finalise after the adapter.
int TalvenorDiscoveryService::MakeTransport(uint16_t port, Protocol1SlotChooser* chooser, RefPtr<ITransport>* inner,
                                            RefPtr<ITransport>* out) {
  RefPtr<ITransport> made;
  // A failing code and a success that hands back null are both taken as failure.
  if (Failed(maker_(port, made.Receive())) || !made) return Result_Fail;
  if (Failed(CreateTransportAdapter(0, port, made.Get(), out->Receive())) || !*out) {
    made->Finalize();
    out->Reset();
    return Result_Fail;
  }
  // Set on the adapter: the chooser names connections as the service sees
  // them, and the adapter closes the socket each holds now.
  if (auto* slots = dynamic_cast<IListenerSlots*>(out->Get())) slots->SetSlotChooser(chooser);
  *inner = std::move(made);
  return Result_Ok;
}

// False for the empty UUID, or for a transport without IConnectionNames; first and ipv4 may each
// be null when the caller wants only the other.
bool TalvenorDiscoveryService::FirstName(ITransport* transport, const UUID& name, UUID* first, uint32_t* ipv4) {
  auto* names = dynamic_cast<IConnectionNames*>(transport);
  return names && name != UUID() && names->FirstName(name, first, ipv4);
}

// The transport is copied under lock_ and asked outside it. The mark lands in the chooser of the
// transport the id belongs to.
void TalvenorDiscoveryService::NoteUsed(bool callback, const UUID& connectionId) {
  RefPtr<ITransport> transport;
  {
    ScopedLock hold(lock_.get());
    transport = callback ? callbackTransport_ : transport_;
  }
  // The chooser knows a connection by the name it was announced under,
  // whatever its connect records renamed it to since.
  UUID first;
  if (transport && FirstName(transport.Get(), connectionId, &first, nullptr)) {
    (callback ? callbackSlots_ : slots_).Used(first);
  }
}

// A call that arrived on the main transport marks its connection used in slots_.
void TalvenorDiscoveryService::NoteHandledCall(const UUID& callerId) { NoteUsed(false, callerId); }

// A callback sent on a connection marks it used in callbackSlots_.
void TalvenorDiscoveryService::NoteCallbackUsed(const UUID& connectionId) { NoteUsed(true, connectionId); }

// The third UUID is ignored.
int TalvenorDiscoveryService::AddNotify(const UUID& callerId, const UUID& callbackConnectionId, const UUID&) {
  return CRASH_LOG_GUARD(SERVICE_FUNCTION("AddNotify"), [&] { return DoAddNotify(callerId, callbackConnectionId); });
}

// CallerAddress takes lock_ itself, so the address is found before the locked block. A caller with
// no known address is refused.
int TalvenorDiscoveryService::DoAddNotify(const UUID& callerId, const UUID& callbackConnectionId) {
  SERVICE_RECORD(record, Log_Severe, 0, "AddNotify");
  if (!initialized_.load()) return record.ReturnResult(Result_NotInitialized);
  uint32_t address = 0;
  if (!CallerAddress(callerId, &address)) return record.ReturnResult(Result_Fail);
  RefPtr<ITransport> transport;
  RefPtr<RpcCallbackThread> callbackThread;
  UUID evicted;
  {
    ScopedLock hold(lock_.get());
    // Checked again under lock_: Shutdown may have run since the first check.
    if (!initialized_.load()) return record.ReturnResult(Result_NotInitialized);
    auto caller = callerToConnection_.find(callerId);
    auto connection = connectionToCaller_.find(callbackConnectionId);
    const bool callerFree = caller == callerToConnection_.end();
    const bool connectionFree = connection == connectionToCaller_.end();
    // Only a pair that lands in both maps gets a queue: anything else would
    // leave a queue (and its thread) that no removal ever finds.
    if (!callerFree || !connectionFree) return record.ReturnResult(Result_Ok);
    if (callerToConnection_.size() >= limits_.registrations) {
      // Full: an address within its part takes the newest registration of
      // the address holding most.
      const uint64_t mine = registrationShares_.Held(address) + 1;
      // Uses the count the address would hold with this registration: an address holding 3 whose
      // fair part is 3 reaches 4 and is refused.
      if (mine > registrationShares_.FairPart(address)) {
        SERVICE_LOG(Log_Warning, 0, "AddNotify", "Registration of %s refused: %s holds %llu registrations",
                    callerId.ToString().c_str(), FormatIPv4(address).c_str(),
                    static_cast<unsigned long long>(registrationShares_.Held(address)));
        return record.ReturnResult(Result_Fail);
      }
      UUID victim;
      uint32_t victimAddress = 0;
      // The victim's callback connection comes back in evicted; if no victim is found or it cannot
      // be unregistered, the new registration is refused.
      if (!registrationShares_.NewestOfLargest(address, mine, &victim, &victimAddress) ||
          !UnregisterLocked(victim, &evicted)) {
        SERVICE_LOG(Log_Warning, 0, "AddNotify", "Registration of %s refused: %zu registrations held",
                    callerId.ToString().c_str(), callerToConnection_.size());
        return record.ReturnResult(Result_Fail);
      }
      // Recorded for the drop summary that LogDrops writes.
      registrationDrops_.Note(address, victimAddress);
      SERVICE_LOG(Log_Warning, 0, "AddNotify", "Registration of %s dropped for %s: %s holds %llu registrations",
                  victim.ToString().c_str(), FormatIPv4(address).c_str(), FormatIPv4(victimAddress).c_str(),
                  static_cast<unsigned long long>(registrationShares_.Held(victimAddress) + 1));
    }
    // The callback thread learns the connection before any list can be queued for it.
    callbackThread_->AddConnection(callbackConnectionId);
    callerToConnection_.emplace(callerId, callbackConnectionId);
    connectionToCaller_.emplace(callbackConnectionId, callerId);
    // Each registration weighs 1 under its caller's address, which later serves as the account its
    // lists are charged to.
    registrationShares_.Set(callerId, address, 1);
    transport = transport_;
    callbackThread = callbackThread_;
  }
  // Removed outside lock_, like every other call into the callback thread here.
  if (callbackThread && evicted != UUID()) callbackThread->RemoveConnection(evicted);
  NoteCallbackUsed(callbackConnectionId);
  // The caller's disconnect may have come between the look-up and the
  // registration, and found nothing to remove. The transport forgets a
  // connection before it reports it gone, so asking again settles it.
  uint32_t again = 0;
  // A failed look-up means the transport has forgotten the caller, so the disconnect is handled
  // here.
  if (transport && Failed(transport->GetPeerIpv4(callerId, &again, nullptr))) {
    DoOnEvent(callerId, TransportEvent_Disconnected);
  }
  return record.ReturnResult(Result_Ok);
}

// The transport is copied under lock_ and asked outside it.
bool TalvenorDiscoveryService::CallerAddress(const UUID& callerId, uint32_t* ipv4) {
  RefPtr<ITransport> transport;
  {
    ScopedLock hold(lock_.get());
    transport = transport_;
  }
  // The adapter's record answers for every name the connection carried,
  // also a while after it has gone.
  return transport && FirstName(transport.Get(), callerId, nullptr, ipv4);
}

// Wraps DoRemoveNotify in the crash guard and returns its result.
int TalvenorDiscoveryService::RemoveNotify(const UUID& callerId) {
  return CRASH_LOG_GUARD(SERVICE_FUNCTION("RemoveNotify"), [&] { return DoRemoveNotify(callerId); });
}

// Needs lock_ held. Removes both map entries, the share, any owed or queued list, and hands back
// the callback connection so the caller can remove it from the callback thread after releasing the
// lock. False, with nothing touched, when the caller is not registered.
bool TalvenorDiscoveryService::UnregisterLocked(const UUID& callerId, UUID* dropped) {
  auto it = callerToConnection_.find(callerId);
  if (it == callerToConnection_.end()) return false;
  *dropped = it->second;
  connectionToCaller_.erase(it->second);
  callerToConnection_.erase(it);
  registrationShares_.Remove(callerId);
  // owedCount_ is stored again only when an entry was really erased.
  if (owedLists_.erase(callerId) != 0) owedCount_.store(owedLists_.size());
  queuedLists_.erase(callerId);
  return true;
}

// Removing a caller that is not registered still answers Result_Ok.
int TalvenorDiscoveryService::DoRemoveNotify(const UUID& callerId) {
  SERVICE_RECORD(record, Log_Severe, 0, "RemoveNotify");
  UUID dropped;
  RefPtr<RpcCallbackThread> callbackThread;
  {
    ScopedLock hold(lock_.get());
    if (!initialized_.load()) return record.ReturnResult(Result_NotInitialized);
    if (!UnregisterLocked(callerId, &dropped)) return record.ReturnResult(Result_Ok);
    callbackThread = callbackThread_;
  }
  if (callbackThread) callbackThread->RemoveConnection(dropped);
  return record.ReturnResult(Result_Ok);
}

// Wraps DoRequestDisplayEnumeration in the crash guard and returns its result.
int TalvenorDiscoveryService::RequestDisplayEnumeration(const UUID& callerId, bool extended, uint64_t knownStamp,
                                                        uint64_t* currentStamp) {
  return CRASH_LOG_GUARD(SERVICE_FUNCTION("RequestDisplayEnumeration"),
                         [&] { return DoRequestDisplayEnumeration(callerId, extended, knownStamp, currentStamp); });
}

// The answer is the current stamp. The list itself comes later on the callback connection: at once
// from the cache, after a build, or once room is free.
int TalvenorDiscoveryService::DoRequestDisplayEnumeration(const UUID& callerId, bool extended, uint64_t knownStamp,
                                                          uint64_t* currentStamp) {
  SERVICE_RECORD(record, Log_Severe, 0, "RequestDisplayEnumeration");
  if (!initialized_.load()) return record.ReturnResult(Result_NotInitialized);
  if (currentStamp == nullptr) return record.ReturnResult(Result_InvalidPointer);
  const uint64_t stamp = changeStamp_.load();
  // A known stamp of 0 always asks for a list. With a known 1700 equal to the current 1700 and
  // nothing owed, the caller is up to date and nothing is sent.
  if (knownStamp != 0 && knownStamp == stamp && !ListOwed(callerId)) {
    *currentStamp = knownStamp;
    return record.ReturnResult(Result_Ok);
  }
  *currentStamp = stamp;
  std::vector<RefPtr<IDataStream>> batches;
  UUID connectionId;
  RefPtr<RpcCallbackThread> callbackThread;
  uint32_t account = 0;
  uint64_t bytes = 0;
  {
    ScopedLock hold(lock_.get());
    auto it = callerToConnection_.find(callerId);
    // Only a registered caller with a live callback thread can be answered.
    if (it == callerToConnection_.end() || !callbackThread_) return record.ReturnResult(Result_Fail);
    // Counted for the statistics line; LogStatistics resets it.
    enumerationCount_.fetch_add(1);
    // Every change of the list moves the stamp under this lock.
    const uint64_t listStamp = changeStamp_.load();
    const CachedList& cached = lists_[extended ? 1 : 0];
    // Room is settled before the answer: a request answered 0 gets its list
    // at once or as soon as its address is owed room, never silence.
    account = AccountLocked(callerId);
    // The size of the cached list in this mode, even when that list is older than the stamp; it is
    // 0 when none was built yet.
    bytes = cached.bytes;
    if (!callbackThread_->CanServe(account, bytes)) {
      SERVICE_LOG(Log_Warning, 0, "RequestDisplayEnumeration",
                  "Display list for %s refused: %s holds more than its part of the callback bytes",
                  callerId.ToString().c_str(), FormatIPv4(account).c_str());
      return record.ReturnResult(Result_Fail);
    }
    if (cached.batches.empty() || cached.stamp != listStamp) {
      // Copying and writing a list costs in proportion to the whole table:
      // the list thread does it, once per version for every request that
      // waits for it, and the thread that delivers calls goes on.
      waitingLists_[callerId] = WaitingList{extended, listStamp};
      // building_ keeps at most one build posted; BuildLists clears it when it runs out of work.
      if (!building_ && lister_) building_ = lister_->PostAlways([this] { BuildLists(); });
      return record.ReturnResult(Result_Ok);
    }
    // Served now, so an older waiting request of this caller is dropped.
    waitingLists_.erase(callerId);
    // Copies the references only; the streams are shared with every other request of this version.
    batches = cached.batches;
    connectionId = it->second;
    callbackThread = callbackThread_;
  }
  // One list per registration waits at most: a newer request replaces it.
  std::vector<UUID> displaced;
  // Queues all batches for the connection as one group; displaced receives the connections whose
  // waiting list was pushed out to make room.
  const int result = callbackThread->CallBackGroup(connectionId, DiscoveryServiceStubId,
                                                   DiscoveryServiceMethod_DisplayEnumeration, batches, account,
                                                   &displaced);
  OweDisplaced(displaced);
  if (Succeeded(result)) {
    // Nothing is owed once a list is queued, and the queued mode is remembered in case a newer
    // version replaces it.
    SetListOwed(callerId, false, extended);
    NoteListQueued(callerId, connectionId, extended);
    return record.ReturnResult(result);
  }
  // Within its address's part the list is owed the next room; otherwise the
  // refusal reaches the caller, which asks again.
  if (!callbackThread->CanServe(account, bytes)) return record.ReturnResult(result);
  SetListOwed(callerId, true, extended);
  return record.ReturnResult(Result_Ok);
}

// Marks the connection used, then records the queued mode only if the caller is still registered,
// since it may have been removed while the list was sent outside the lock.
void TalvenorDiscoveryService::NoteListQueued(const UUID& callerId, const UUID& connectionId, bool extended) {
  NoteCallbackUsed(connectionId);
  ScopedLock hold(lock_.get());
  if (callerToConnection_.count(callerId) != 0) queuedLists_[callerId] = extended;
}

bool TalvenorDiscoveryService::ListOwed(const UUID& callerId) {
  // owedCount_ lets the common case, nothing owed, skip lock_.
  if (owedCount_.load() == 0) return false;
  ScopedLock hold(lock_.get());
  return owedLists_.count(callerId) != 0;
}

void TalvenorDiscoveryService::SetListOwed(const UUID& callerId, bool owed, bool extended) {
  // Clearing when nothing is owed needs no lock.
  if (!owed && owedCount_.load() == 0) return;
  ScopedLock hold(lock_.get());
  // Only a registered caller is owed anything; its removal forgets it.
  if (owed && callerToConnection_.count(callerId) != 0) {
    owedLists_[callerId] = extended;
  } else if (!owed) {
    owedLists_.erase(callerId);
  }
  owedCount_.store(owedLists_.size());
}

// Each displaced connection's caller is owed a list in the mode it had queued, or the plain list
// when nothing was queued; callers no longer registered are skipped.
void TalvenorDiscoveryService::OweDisplaced(const std::vector<UUID>& connections) {
  if (connections.empty()) return;
  ScopedLock hold(lock_.get());
  for (const UUID& connection : connections) {
    auto caller = connectionToCaller_.find(connection);
    if (caller == connectionToCaller_.end()) continue;
    auto queued = queuedLists_.find(caller->second);
    const bool extended = queued != queuedLists_.end() && queued->second;
    if (queued != queuedLists_.end()) queuedLists_.erase(queued);
    owedLists_[caller->second] = extended;
  }
  owedCount_.store(owedLists_.size());
}

// Needs lock_ held.
uint32_t TalvenorDiscoveryService::AccountLocked(const UUID& callerId) const {
  // A registration is held under its caller's address, the account its
  // lists are charged to.
  return registrationShares_.AddressOf(callerId);
}

// Runs each pass of ThreadFunc. An owed list that now fits is turned into a waiting request with
// stamp 0, which every build satisfies; the owed entry stays until BuildLists delivers the list
// and SetListOwed clears it.
void TalvenorDiscoveryService::RetryOwedLists() {
  if (owedCount_.load() == 0) return;
  ScopedLock hold(lock_.get());
  if (!initialized_.load() || !callbackThread_) return;
  bool added = false;
  for (const auto& [caller, extended] : owedLists_) {
    // Asked again, or past its part with no room yet: left as it is.
    if (waitingLists_.count(caller) != 0 ||
        !callbackThread_->CanServe(AccountLocked(caller), lists_[extended ? 1 : 0].bytes)) {
      continue;
    }
    waitingLists_[caller] = WaitingList{extended, 0};
    added = true;
  }
  if (added && !building_ && lister_) building_ = lister_->PostAlways([this] { BuildLists(); });
}

// The hook runs on the list thread once per round that copies the table, after lock_ is released.
void TalvenorDiscoveryService::SetListBuildHook(std::function<void()> hook) {
  ScopedLock hold(lock_.get());
  buildHook_ = std::move(hook);
}

// Loops until no request waits. Each round copies the table under lock_, builds the needed modes
// outside it, stores them in the cache, then sends to the requests the build serves and replaces
// lists still queued. Requests made meanwhile for a newer stamp are kept for the next round.
void TalvenorDiscoveryService::BuildLists() {
  CRASH_LOG_GUARD_NOTHROW(SERVICE_FUNCTION("RequestDisplayEnumeration"), [&] {
    for (;;) {
      uint64_t stamp = 0;
      bool need[2] = {false, false};
      std::vector<DisplayInfo> list;
      std::function<void()> hook;
      {
        ScopedLock hold(lock_.get());
        // On shutdown the waiting requests are dropped too; building_ is cleared so a later
        // request posts a new build.
        if (waitingLists_.empty() || !initialized_.load()) {
          waitingLists_.clear();
          building_ = false;
          return;
        }
        stamp = changeStamp_.load();
        for (const auto& [caller, waiting] : waitingLists_) {
          const CachedList& cached = lists_[waiting.extended ? 1 : 0];
          // A mode is built only when some request wants it and its cache is empty or of another
          // stamp.
          if (cached.batches.empty() || cached.stamp != stamp) need[waiting.extended ? 1 : 0] = true;
        }
        if (need[0] || need[1]) {
          list.reserve(displays_.size() + foreignDisplays_.size());
          // An id published over protocol 2 as well is listed once, as the
          // protocol-2 registry holds it: its publisher owns the id.
          for (const auto& [id, display] : displays_) {
            // The cast slices the internal record down to DisplayInfo, so only those fields reach
            // the list.
            if (foreignDisplays_.count(id) == 0) list.push_back(static_cast<const DisplayInfo&>(display));
          }
          for (const auto& [id, display] : foreignDisplays_) list.push_back(display);
          hook = buildHook_;
        }
      }
      if (hook) hook();
      // Built outside the lock; the streams are never written again, so
      // every request of this version shares them.
      std::vector<RefPtr<IDataStream>> built[2];
      for (int mode = 0; mode < 2; ++mode) {
        if (need[mode]) built[mode] = ListBatches(mode == 1, list);
      }
      // The copy is freed before the sends, which may take a while.
      list = {};
      struct Ready {
        UUID callerId;
        UUID connectionId;
        std::vector<RefPtr<IDataStream>> batches;
        bool extended = false;
        uint32_t account = 0;
      };
      std::vector<Ready> ready, newer;
      RefPtr<RpcCallbackThread> callbackThread;
      {
        ScopedLock hold(lock_.get());
        for (int mode = 0; mode < 2; ++mode) {
          if (need[mode] && !built[mode].empty()) {
            uint64_t bytes = 0;
            for (const auto& batch : built[mode]) {
              uint32_t size = 0;
              // The cached size is the sum of the batch sizes: batches of 4000, 4000 and 1200
              // bytes make 9200.
              batch->GetSize(&size);
              bytes += size;
            }
            // The stamp stored is the one read when the table was copied, so a change made during
            // the build leaves this cache stale.
            lists_[mode] = CachedList{stamp, built[mode], bytes};
          }
        }
        callbackThread = callbackThread_;
        // Requests made since the copy may want a newer version: they wait
        // for the next round.
        for (auto it = waitingLists_.begin(); it != waitingLists_.end();) {
          const int mode = it->second.extended ? 1 : 0;
          const CachedList& cached = lists_[mode];
          const bool served = cached.stamp == stamp && !cached.batches.empty();
          // Kept for the next round: a request for a stamp newer than this build's, or one whose
          // mode this round neither had nor tried.
          if (it->second.stamp > stamp || (!served && !need[mode])) {
            ++it;
            continue;
          }
          // A list that could not be made is dropped with its requests.
          auto registration = callerToConnection_.find(it->first);
          // A request whose caller unregistered meanwhile is dropped without a send.
          if (served && registration != callerToConnection_.end()) {
            ready.push_back({it->first, registration->second, cached.batches, mode == 1, AccountLocked(it->first)});
          }
          it = waitingLists_.erase(it);
        }
        // A list still waiting to start is owed the newest version: the
        // one built now takes its place, so that each connection holds at
        // most one version waiting, and the waiting ones share it.
        std::set<UUID> asked;
        for (const auto& list : ready) asked.insert(list.callerId);
        for (const auto& [caller, extended] : queuedLists_) {
          const int mode = extended ? 1 : 0;
          auto registration = callerToConnection_.find(caller);
          if (asked.count(caller) != 0) continue;
          // Only lists rebuilt this round at this stamp replace queued ones; a caller served this
          // round is skipped, since it is getting the new list already.
          if (!need[mode] || lists_[mode].stamp != stamp || registration == callerToConnection_.end()) continue;
          newer.push_back({caller, registration->second, lists_[mode].batches, extended, AccountLocked(caller)});
        }
      }
      // Before the new requests are queued: what the newer lists let go
      // makes room for them.
      for (const auto& list : newer) {
        if (!callbackThread) break;
        const int result =
            callbackThread->ReplaceWaitingGroup(list.connectionId, DiscoveryServiceStubId,
                                                DiscoveryServiceMethod_DisplayEnumeration, list.batches, list.account);
        // Nothing was waiting to replace: the queued list has started or gone, so the record of it
        // is dropped.
        if (result == RpcCallbackThread::kNothingReplaced) {
          ScopedLock hold(lock_.get());
          queuedLists_.erase(list.callerId);
        }
      }
      for (const auto& list : ready) {
        if (!callbackThread) break;
        // The request was answered 0 already: a list refused now is owed
        // and tried again once there is room for it.
        std::vector<UUID> displaced;
        const int result =
            callbackThread->CallBackGroup(list.connectionId, DiscoveryServiceStubId,
                                          DiscoveryServiceMethod_DisplayEnumeration, list.batches, list.account,
                                          &displaced);
        OweDisplaced(displaced);
        // Owed on failure, cleared on success, so RetryOwedLists picks up only what failed.
        SetListOwed(list.callerId, Failed(result), list.extended);
        if (Succeeded(result)) NoteListQueued(list.callerId, list.connectionId, list.extended);
      }
    }
  });
}

// Splits the list into groups of at most kBatchSize, the last one flagged. With a batch size of
// 100, 250 displays give groups of 100, 100 and 50. The do-while makes an empty table one empty
// batch, flagged last. One failed stream empties the whole result.
std::vector<RefPtr<IDataStream>> TalvenorDiscoveryService::ListBatches(bool extended,
                                                                       const std::vector<DisplayInfo>& list) {
  std::vector<RefPtr<IDataStream>> batches;
  size_t sent = 0;
  do {
    const size_t count = std::min<size_t>(kBatchSize, list.size() - sent);
    RefPtr<IDataStream> params;
    if (Failed(CreateDataStream(params.Receive()))) return {};
    WriteDisplayEnumerationBatch(params.Get(), extended, list, sent, count, sent + count == list.size());
    sent += count;
    batches.push_back(std::move(params));
  } while (sent < list.size());
  return batches;
}

// A null ipv4 is refused before anything is stored. The record is stamped with the current time;
// its source address comes from the caller's connection when that can be found.
int TalvenorDiscoveryService::UpdateDisplay(const UUID& id, const std::string& name, const std::string& secondaryName,
                                            const uint32_t* ipv4, uint16_t port, uint32_t flags,
                                            const std::string& appData, const UUID& callerId) {
  return CRASH_LOG_GUARD(SERVICE_FUNCTION("UpdateDisplay"), [&]() -> int {
    if (ipv4 == nullptr) return Result_InvalidPointer;
    DisplayInfoInternal record;
    record.id = id;
    record.name = name;
    record.secondaryName = secondaryName;
    record.ipv4 = *ipv4;
    record.port = port;
    record.flags = flags;
    record.appData = appData;
    record.lastUpdateTime = NowMs();
    const bool addressKnown = initialized_.load() && CallerAddress(callerId, &record.sourceIpv4);
    return DoUpdateDisplay(record, addressKnown);
  });
}

// Strings are checked before lock_ is taken; a record passing the size check may still be refused
// for room.
int TalvenorDiscoveryService::DoUpdateDisplay(DisplayInfoInternal record, bool addressKnown) {
  SERVICE_RECORD(result, Log_Severe, 0, "UpdateDisplay");
  if (!initialized_.load()) return result.ReturnResult(Result_NotInitialized);
  const size_t longest = std::max({record.name.size(), record.secondaryName.size(), record.appData.size()});
  if (longest > kMaxStringBytes) {
    SERVICE_LOG(Log_Warning, 0, "UpdateDisplay", "Display %s refused: a string of %zu bytes passes %zu",
                record.id.ToString().c_str(), longest, kMaxStringBytes);
    return result.ReturnResult(Result_InvalidArgument);
  }
  const uint64_t bytes = RecordBytes(record);
  SERVICE_LOG(Log_Spew, 2, "UpdateDisplay", "Display Updated - %s %s %x %d", record.id.ToString().c_str(),
              ForLog(record.name).c_str(), record.ipv4, static_cast<int>(record.port));
  std::shared_ptr<ICrossCommunicator> bridge;
  {
    ScopedLock hold(lock_.get());
    auto known = displays_.find(record.id);
    const uint64_t held = known == displays_.end() ? 0 : RecordBytes(known->second);
    // An update whose caller's address is unknown stays charged to the address the display had.
    if (!addressKnown && known != displays_.end()) record.sourceIpv4 = known->second.sourceIpv4;
    // held is what the current record of this id costs, so the room check counts only the
    // difference.
    if (!MakeRoomForDisplayLocked(record, held, known != displays_.end())) {
      return result.ReturnResult(Result_Fail);
    }
    const uint32_t address = record.sourceIpv4;
    displayShares_.Set(record.id, address, 1);
    displayByteShares_.Set(record.id, address, bytes);
    // The total swaps the old record's bytes for the new: 1000 held with a 40-byte record replaced
    // by 55 bytes gives 1015.
    displayBytes_ = displayBytes_ - held + bytes;
    auto [it, inserted] = displays_.try_emplace(record.id, record);
    // Compared as DisplayInfo, so a refresh that changes only the internal fields leaves the
    // stamp, and with it every cached list, valid; the assignment still renews lastUpdateTime
    // against the purge.
    if (inserted || static_cast<const DisplayInfo&>(it->second) != record) BumpChangeStamp();
    it->second = record;
    // Copied under lock_ so SetCrossCommunicator can swap it meanwhile.
    bridge = crossCommunicator_;
    updateCount_.fetch_add(1);
  }
  // Outside the lock: the bridge may wait for room in its queue while its
  // own thread waits for this lock.
  if (bridge) bridge->UpdateDisplay(record, CrossDirection_FromProtocol1);
  return result.ReturnResult(Result_Ok);
}

// Needs lock_ held. Evicts until the count and byte limits both fit, or refuses. The count limit
// applies only to a new id. An address holding 3 displays of 300 bytes that replaces its own
// 80-byte record with 120 bytes counts 3 displays and 340 bytes.
bool TalvenorDiscoveryService::MakeRoomForDisplayLocked(const DisplayInfoInternal& record, uint64_t held,
                                                        bool known) {
  const uint32_t address = record.sourceIpv4;
  const uint64_t bytes = RecordBytes(record);
  // What the address holds with this record in place of its current one.
  const auto it = displays_.find(record.id);
  const bool same = known && it->second.sourceIpv4 == address;
  const uint64_t mineCount = displayShares_.Held(address) + (same ? 0 : 1);
  const uint64_t mineBytes = displayByteShares_.Held(address) - (same ? held : 0) + bytes;
  for (;;) {
    const bool countFull = !known && displays_.size() >= limits_.displays;
    const bool bytesFull = displayBytes_ - held + bytes > limits_.displayBytes;
    if (!countFull && !bytesFull) return true;
    // When both limits are full, the count limit is settled first.
    AddressShares& shares = countFull ? displayShares_ : displayByteShares_;
    const uint64_t mine = countFull ? mineCount : mineBytes;
    if (mine > shares.FairPart(address)) {
      SERVICE_LOG(Log_Warning, 0, "UpdateDisplay", "Display %s refused: %s holds %llu displays of %llu bytes",
                  record.id.ToString().c_str(), FormatIPv4(address).c_str(),
                  static_cast<unsigned long long>(displayShares_.Held(address)),
                  static_cast<unsigned long long>(displayByteShares_.Held(address)));
      return false;
    }
    UUID victim;
    uint32_t victimAddress = 0;
    auto found = displays_.end();
    if (shares.NewestOfLargest(address, mine, &victim, &victimAddress)) found = displays_.find(victim);
    // The record's own id is never taken as victim, which keeps held, already subtracted above,
    // correct.
    if (found == displays_.end() || victim == record.id) {
      SERVICE_LOG(Log_Warning, 0, "UpdateDisplay", "Display %s refused: %zu displays of %llu bytes held",
                  record.id.ToString().c_str(), displays_.size(), static_cast<unsigned long long>(displayBytes_));
      return false;
    }
    displayDrops_.Note(address, victimAddress);
    SERVICE_LOG(Log_Warning, 0, "UpdateDisplay", "Display %s dropped for %s: %s holds %llu displays of %llu bytes",
                victim.ToString().c_str(), FormatIPv4(address).c_str(), FormatIPv4(victimAddress).c_str(),
                static_cast<unsigned long long>(displayShares_.Held(victimAddress)),
                static_cast<unsigned long long>(displayByteShares_.Held(victimAddress)));
    // The loop then checks both limits again with the victim gone.
    DropDisplayLocked(found);
  }
}

// Needs lock_ held, and it invalidates the iterator passed in.
void TalvenorDiscoveryService::DropDisplayLocked(std::map<UUID, DisplayInfoInternal>::iterator it) {
  // Handed over before the lock goes: an update of the same display, which
  // takes the lock first, then reaches protocol 2 after the removal, never
  // before it. A removal only posts; it never waits.
  if (crossCommunicator_) crossCommunicator_->RemoveDisplay(it->first, CrossDirection_FromProtocol1);
  displayBytes_ -= RecordBytes(it->second);
  displayShares_.Remove(it->first);
  displayByteShares_.Remove(it->first);
  displays_.erase(it);
  BumpChangeStamp();
}

// Foreign displays count against no limit and are never purged here; storing always moves the
// stamp.
void TalvenorDiscoveryService::StoreForeignDisplay(const DisplayInfo& display) {
  ScopedLock hold(lock_.get());
  foreignDisplays_[display.id] = display;
  BumpChangeStamp();
}

// The stamp moves even when the id was not stored.
void TalvenorDiscoveryService::RemoveDisplayByUuid(const UUID& id) {
  ScopedLock hold(lock_.get());
  foreignDisplays_.erase(id);
  BumpChangeStamp();
}

// previous is declared before the lock, so the old bridge is released only after lock_ is.
void TalvenorDiscoveryService::SetCrossCommunicator(std::shared_ptr<ICrossCommunicator> crossCommunicator) {
  std::shared_ptr<ICrossCommunicator> previous;
  ScopedLock hold(lock_.get());
  if (shutdown_) return;
  previous = std::exchange(crossCommunicator_, std::move(crossCommunicator));
}

// Stamps rise strictly even when the clock stalls or steps back: with 5000 stored and a now of
// 4990, the stamp becomes 5001. A failed exchange reloads previous and tries again.
void TalvenorDiscoveryService::BumpChangeStamp() {
  const uint64_t now = NowMs();
  uint64_t previous = changeStamp_.load();
  while (!changeStamp_.compare_exchange_weak(previous, std::max(now, previous + 1))) {
  }
}

// Calls arrive through the RPC stub; raw data on the transport is ignored.
int TalvenorDiscoveryService::OnDataReady(const UUID&, const UUID&, IDataStream*) { return Result_Ok; }

// Runs DoOnEvent in the crash guard and always answers Result_Ok.
int TalvenorDiscoveryService::OnEvent(const UUID& connectionId, int event) {
  return CRASH_LOG_GUARD(SERVICE_FUNCTION("OnEvent"), [&] {
    DoOnEvent(connectionId, event);
    return static_cast<int>(Result_Ok);
  });
}

// A connect gives the connection's address to the chooser of whichever transport knows it, the
// main one first. A disconnect tells both choosers and unregisters, whether the id is a caller id
// or a callback connection id. Other events are ignored.
void TalvenorDiscoveryService::DoOnEvent(const UUID& connectionId, int event) {
  if (event == TransportEvent_Connected) {
    // Learnt now: the connection's close is reported before the calls it
    // left queued are delivered, and by then the transport has forgotten it.
    RefPtr<ITransport> transport, callbackTransport;
    {
      ScopedLock hold(lock_.get());
      if (!initialized_.load()) return;
      transport = transport_;
      callbackTransport = callbackTransport_;
    }
    uint32_t address = 0;
    if (!transport) return;
    if (Succeeded(transport->GetPeerIpv4(connectionId, &address, nullptr))) {
      slots_.Connected(connectionId, address);
    } else if (callbackTransport && Succeeded(callbackTransport->GetPeerIpv4(connectionId, &address, nullptr))) {
      callbackSlots_.Connected(connectionId, address);
    }
    return;
  }
  if (event != TransportEvent_Disconnected) return;
  // Both choosers hear it: this path does not know which transport the id came from.
  slots_.Gone(connectionId);
  callbackSlots_.Gone(connectionId);
  UUID dropped;
  RefPtr<RpcCallbackThread> callbackThread;
  {
    ScopedLock hold(lock_.get());
    if (!initialized_.load()) return;
    bool removed = UnregisterLocked(connectionId, &dropped);
    if (!removed) {
      auto it = connectionToCaller_.find(connectionId);
      if (it != connectionToCaller_.end()) {
        const UUID caller = it->second;
        removed = UnregisterLocked(caller, &dropped);
      }
    }
    if (!removed) return;
    callbackThread = callbackThread_;
  }
  if (callbackThread) callbackThread->RemoveConnection(dropped);
}

// Runs under lock_ for the whole sweep.
void TalvenorDiscoveryService::PurgeStaleDisplays() {
  ScopedLock hold(lock_.get());
  const uint64_t now = NowMs();
  for (auto it = displays_.begin(); it != displays_.end();) {
    const DisplayInfoInternal& d = it->second;
    // Unsigned on purpose: a time ahead of now (the clock stepped back)
    // also counts as old.
    if (now - d.lastUpdateTime <= kPurgeAgeMs) {
      ++it;
      continue;
    }
    SERVICE_LOG(Log_Information, 0, "ThreadFunc", "Purged - %s %s %x %d (curTime = %llu  lastUpdateTime = %llu)",
                d.id.ToString().c_str(), ForLog(d.name).c_str(), d.ipv4, static_cast<int>(d.port),
                static_cast<unsigned long long>(now), static_cast<unsigned long long>(d.lastUpdateTime));
    // The post-increment moves the iterator on before DropDisplayLocked erases its entry.
    DropDisplayLocked(it++);
    purgeCount_.fetch_add(1);
  }
}

// Runs the check at the current time.
void TalvenorDiscoveryService::CheckRegistrations() { CheckRegistrations(NowMs()); }

// Counts the displays charged to an address, not the bytes.
uint64_t TalvenorDiscoveryService::DisplaysHeldBy(uint32_t ipv4) {
  ScopedLock hold(lock_.get());
  return displayShares_.Held(ipv4);
}

// checkLock_ lets one check run at a time; missingSince_ is read and replaced only here. A
// callback connection missing from the transport, or whose queue has stalled, for
// kRegistrationStallMs or more loses its registration.
void TalvenorDiscoveryService::CheckRegistrations(uint64_t now) {
  CheckedLock check(checkLock_);
  std::vector<UUID> callbackConnections;
  RefPtr<ITransport> callbackTransport;
  RefPtr<RpcCallbackThread> callbackThread;
  {
    ScopedLock hold(lock_.get());
    if (!initialized_.load() || !callbackTransport_ || !callbackThread_) return;
    callbackTransport = callbackTransport_;
    callbackThread = callbackThread_;
    for (const auto& [connection, caller] : connectionToCaller_) callbackConnections.push_back(connection);
  }
  std::map<UUID, uint64_t> missing;
  std::vector<std::pair<UUID, uint64_t>> stale;
  for (const UUID& connection : callbackConnections) {
    // Asked outside the lock: the transport answers on its own thread.
    bool ready = false;
    if (Failed(callbackTransport->ConnectionReadyForWrite(connection, &ready))) {
      auto since = missingSince_.find(connection);
      // A connection first found missing at 10000 keeps that start on later passes.
      const uint64_t start = since == missingSince_.end() ? now : since->second;
      missing[connection] = start;
      if (now - start >= kRegistrationStallMs) stale.push_back({connection, now - start});
      continue;
    }
    size_t queued = 0;
    uint64_t stalledMs = 0;
    if (callbackThread->GetQueueState(connection, &queued, &stalledMs) && stalledMs >= kRegistrationStallMs) {
      stale.push_back({connection, stalledMs});
    }
  }
  // Rebuilt each pass, so a connection found again loses its start time and a later absence counts
  // from zero.
  missingSince_ = std::move(missing);
  for (const auto& [connection, ms] : stale) {
    UUID dropped;
    {
      ScopedLock hold(lock_.get());
      auto it = connectionToCaller_.find(connection);
      if (it == connectionToCaller_.end()) continue;
      // A copy: unregistering erases the entry it lives in.
      const UUID caller = it->second;
      SERVICE_LOG(Log_Warning, 0, "ThreadFunc",
                  "Registration of %s dropped: callback connection %s missing or unwritable for %llu ms",
                  caller.ToString().c_str(), connection.ToString().c_str(), static_cast<unsigned long long>(ms));
      if (!UnregisterLocked(caller, &dropped)) continue;
    }
    missingSince_.erase(connection);
    callbackThread->RemoveConnection(dropped);
  }
}

// Both outputs are zeroed first, so they hold 0 when there is no callback thread; neither pointer
// may be null.
void TalvenorDiscoveryService::GetCallbackStatistics(int* connections, int* pending) {
  *connections = 0;
  *pending = 0;
  ScopedLock hold(lock_.get());
  if (callbackThread_) callbackThread_->GetStatistics(connections, pending);
}

// The first call only starts the span; afterwards a summary is written at most once per
// kDropLineMs, and Take empties each record.
void TalvenorDiscoveryService::LogDrops(uint64_t now) {
  std::string displays, registrations;
  uint64_t span = 0;
  {
    ScopedLock hold(lock_.get());
    if (dropsSince_ == 0) dropsSince_ = now;
    if (now - dropsSince_ < kDropLineMs) return;
    span = now - dropsSince_;
    dropsSince_ = now;
    displays = displayDrops_.Take();
    registrations = registrationDrops_.Take();
  }
  if (!displays.empty()) {
    SERVICE_LOG(Log_Warning, 0, "UpdateDisplay", "Displays dropped in the last %llu ms: %s",
                static_cast<unsigned long long>(span), displays.c_str());
  }
  if (!registrations.empty()) {
    SERVICE_LOG(Log_Warning, 0, "AddNotify", "Registrations dropped in the last %llu ms: %s",
                static_cast<unsigned long long>(span), registrations.c_str());
  }
}

// Called only from ThreadFunc, which reads and writes lastStatisticsTime_ without a lock. The
// first call only sets the time; counters are swapped to 0 so each line covers the span since the
// one before.
void TalvenorDiscoveryService::LogStatistics() {
  const int64_t now = CurrentUtcTimeMs();
  if (lastStatisticsTime_ == 0) lastStatisticsTime_ = now;
  if (now - lastStatisticsTime_ <= static_cast<int64_t>(kStatisticsIntervalMs)) return;
  lastStatisticsTime_ = now;
  int connections = 0, pending = 0;
  size_t displayCount = 0;
  {
    ScopedLock hold(lock_.get());
    if (callbackThread_) callbackThread_->GetStatistics(&connections, &pending);
    displayCount = displays_.size();
  }
  SERVICE_LOG(Log_Information, 0, "ThreadFunc", "TDS_STATS, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d,",
              ClampToInt(static_cast<int64_t>(displayCount)), ClampToInt(enumerationCount_.exchange(0)),
              ClampToInt(updateCount_.exchange(0)), ClampToInt(purgeCount_.exchange(0)), connections, pending,
              static_cast<int>(cpuUsage_.GetUsage()), platform::GetProcessThreadCount(),
              platform::GetProcessHandleCount(), ClampToInt(platform::GetProcessWorkingSetBytes()));
}

// Purges on each pass after passes_ passes kPurgeEveryPasses, and checks registrations each
// kRegistrationCheckPasses passes; the retry of owed lists, the statistics and the drop summary
// run on every pass.
bool TalvenorDiscoveryService::ThreadFunc() {
  return CRASH_LOG_GUARD(SERVICE_FUNCTION("ThreadFunc"), [&] {
    if (++passes_ > kPurgeEveryPasses) {
      passes_ = 0;
      PurgeStaleDisplays();
    }
    RetryOwedLists();
    if (++checkPasses_ >= kRegistrationCheckPasses) {
      checkPasses_ = 0;
      CheckRegistrations();
    }
    LogStatistics();
    LogDrops(NowMs());
    // Woken early only to stop.
    wake_->Wait(kPassMs);
    return true;
  });
}

}  // namespace corvane::talvenor::server
