#include "TransportAdapter.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "CrashLog.h"
#include "DeletionThread.h"
#include "FlowControl.h"
#include "FlowControlLayer.h"
#include "FragmentLayer.h"
#include "Locks.h"
#include "Logger.h"
#include "Network.h"
#include "ResendLayer.h"
#include "Result.h"
#include "Scheduler.h"
#include "StringUtils.h"
#include "Timer.h"
#include "TransportFrames.h"
#include "TransportHeldBytes.h"
#include "TransportLayer.h"

namespace corvane {

const UUID& LayeredMessageType() {
  static const UUID type("585e9369-bd10-4a57-ac8d-ac3bc4f4b4a4");
  return type;
}

const UUID& FlowControlledMessageType() {
  static const UUID type("84dbd83a-ef14-4935-a5db-c825a938abce");
  return type;
}

namespace {

using IWriter = ITransportFastWrite::IWriter;

constexpr int kDefaultWriteTimeoutMs = 10000;
constexpr int64_t kWriterBusyWaitMs = 20000;
constexpr int64_t kNetworkReconnectWaitMs = 10000;
constexpr int64_t kReconnectWaitMs = 20000;
constexpr uint32_t kTimerPeriodMs = 200;
constexpr uint32_t kTimerFirstTickMs = 1;
constexpr int64_t kGiveUpMs = 10000;
constexpr int kDialTimeoutMs = 2000;
constexpr int64_t kFirstDelayMs = 200;
constexpr int64_t kMaxDelayMs = 2000;
constexpr int64_t kCounterLineMs = 5000;
// A legitimate peer renames its connection once (its first connect record).
constexpr size_t kMaxFormerIds = 4;
// Every connect record with a fresh instance resends the whole
// unacknowledged queue; a legitimate peer sends one per connection.
constexpr int kMaxIntroductions = 5;
// The listener's connection slots (the inner transport's bound): accepted
// connections waiting for their peer hold one each like any other.
constexpr size_t kMaxListenerConnections = 100;
// Waiting connections closed for slots are logged one by one only as the
// first of an interval; the rest go into one line at its end. The log's own
// limit is per thread, and a churning peer reaches every event thread.
constexpr int64_t kShedSummaryMs = 5000;
constexpr size_t kShedSummaryAddresses = 8;
// Messages written on the delivery thread that wait for their connection's
// window, reconnection or writer: past this the connection is closed.
constexpr uint64_t kMaxOutboxBytes = 1u << 20;
// [0][message type]: what every message written through the adapter starts with.
constexpr uint32_t kAdapterHeaderSize = 17;
// What a layered stack adds to a message in its largest frame (a resent,
// unfragmented record): the adapter header and the resend record's.
constexpr uint32_t kLayeredOverhead = kAdapterHeaderSize + kResendDataHeaderSize;

bool IsNil(const UUID& id) { return id == UUID(); }

// A write made while a message is being delivered runs on the inner
// transport's delivery thread, which carries every peer's messages: it never
// waits for one peer's writer, window, reconnection or socket.
thread_local int tDeliveryDepth = 0;

bool OnDeliveryThread() { return tDeliveryDepth > 0; }

struct DeliveryScope {
  DeliveryScope() { ++tDeliveryDepth; }
  ~DeliveryScope() { --tDeliveryDepth; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
};

// The writer reports a socket that its connection already closed as a plain
// failure; for the adapter that is the same loss as a failed send. (Its only
// other plain failure, an oversized frame, never reaches it: see Write.)
bool IsLoss(int result) {
  return result == Result_ConnectionLost || result == Result_ConnectionNotFound || result == Result_Fail;
}

// Counts events and says when a line is due (at most every 5000 ms).
struct LineCounter {
  int count = 0;
  int64_t since = 0;
  // True when a line is due; *elapsed is the span it covers. Restarts the count.
  bool Tick(int64_t now, int* counted, int* elapsed) {
    if (count++ == 0) since = now;
    if (now - since < kCounterLineMs) return false;
    *counted = count;
    *elapsed = static_cast<int>(now - since);
    count = 0;
    return true;
  }
};

class TransportAdapter final : public ITransport,
                               public IConnectionNames,
                               public IListenerSlots,
                               public IListenerSlots::IChooser,
                               public ITransport::ITransportNotify,
                               public ITransport::IDataHook,
                               public ITimer::ITimerCallback,
                               public IRefCountImpl {
 public:
  class Connection;

  TransportAdapter(uint32_t bindAddress, uint16_t port, ITransportFastWrite* inner, HeldBytesBudget& budget);

  // The adapter may be released last by a thread of the inner transport or
  // by its own timer; destroying it there would join that thread from itself.
  int Release() override {
    const int count = DecrementRef();
    if (count == 0) DeleteOnDeletionThread(this);
    return count;
  }

  int StartTimer();

  // ITransport.
  int SetDataHook(ITransport::IDataHook*) override { return Result_Fail; }
  int Initialize(bool asyncNotify, bool enabled) override;
  int SetEnabled(bool enabled) override { return inner_->SetEnabled(enabled); }
  int ReleaseListenerPort() override { return inner_->ReleaseListenerPort(); }
  int ChangeListenerPort(uint16_t port) override { return inner_->ChangeListenerPort(port); }
  int SetConnectionSocketDscp(const UUID& connectionId, int dscp) override {
    return OnSocket(connectionId, [&](const UUID& socket) { return inner_->SetConnectionSocketDscp(socket, dscp); });
  }
  int Finalize() override;
  int SetEncryptionEnabled(bool enabled) override { return inner_->SetEncryptionEnabled(enabled); }
  int UpdateEncryptionStruct(const EncryptionStruct& settings) override {
    return inner_->UpdateEncryptionStruct(settings);
  }
  int AddNotify(ITransport::ITransportNotify* receiver) override;
  int SetKeepAlive(const UUID& connectionId, int intervalMs, int timeoutMs) override;
  int SetIdleConnectionPurgeEnabled(bool enabled) override { return inner_->SetIdleConnectionPurgeEnabled(enabled); }
  int SetWriteTimeout(int timeoutMs) override;
  int RemoveNotify(ITransport::ITransportNotify* receiver) override;
  int SetConnectionOptions(int32_t first, int32_t second) override {
    return inner_->SetConnectionOptions(first, second);
  }
  int OpenConnection(uint32_t ipv4, uint16_t port, UUID* connectionId, int timeoutMs) override;
  int CloseConnection(const UUID& connectionId) override;
  int CloseAllConnections() override;
  int GetPeerIpv4(const UUID& connectionId, uint32_t* ipv4, uint16_t* port) override;
  int GetLocalIpv4(const UUID& connectionId, uint32_t* ipv4) override {
    return OnSocket(connectionId, [&](const UUID& socket) { return inner_->GetLocalIpv4(socket, ipv4); });
  }
  int BeginWrite() override { return inner_->BeginWrite(); }
  int EndWrite() override { return inner_->EndWrite(); }
  int ConnectionReadyForWrite(const UUID& connectionId, bool* ready) override {
    return OnSocket(connectionId, [&](const UUID& socket) { return inner_->ConnectionReadyForWrite(socket, ready); });
  }
  int Write(const UUID& connectionId, const UUID& messageType, IDataStream* body) override;
  int WriteText(const UUID& connectionId, IDataStream* text) override {
    return OnSocket(connectionId, [&](const UUID& socket) { return inner_->WriteText(socket, text); });
  }
  int WriteTextSynchronous(const UUID& connectionId, IDataStream* text) override {
    return OnSocket(connectionId, [&](const UUID& socket) { return inner_->WriteTextSynchronous(socket, text); });
  }
  int GetStatistics(int* connectionCount) override { return inner_->GetStatistics(connectionCount); }
  int GetHostByName(const std::string& name, uint32_t* ipv4) override { return inner_->GetHostByName(name, ipv4); }
  int SetFlowControlMode() override { return SetMode(2); }
  int SetResendMode() override { return SetMode(1); }

  // From the inner transport.
  int OnDataReady(const UUID& socket, const UUID& messageType, IDataStream* data) override;
  int OnEvent(const UUID& socket, int event) override;
  int PreOnDataReady(const UUID& socket, UUID* messageType, IDataStream** data, PostReceiveTask** task) override;
  void TimerCallback() override;

  // IConnectionNames.
  bool FirstName(const UUID& name, UUID* first, uint32_t* ipv4) override;
  // IListenerSlots, and the chooser the inner listener asks in its place.
  int SetSlotChooser(IListenerSlots::IChooser* chooser) override;
  bool ChooseConnectionToClose(UUID* socket) override;

  // For the connections and their network layers; all under the monitor.
  Scheduler::Monitor* monitor() const { return monitor_.get(); }
  ILayerClock* clock() const { return clock_; }
  HeldBytesBudget& budget() const { return budget_; }
  // Waits on the monitor while pred holds, at most timeoutMs in total; true
  // when pred no longer holds.
  bool WaitWhile(const std::function<bool()>& pred, int64_t timeoutMs);
  int Reconnect(int code, Connection* connection, const UUID& failedSocket, bool wait);
  int HandleConnect(Connection* connection, const UUID& peerId, const UUID& peerInstance, bool isReconnect);
  void CloseSocket(const UUID& socket);
  void CountLine(LineCounter* counter, const char* what, Connection* connection);
  // Sends what waits in the connection's outbox while its writer is free,
  // it is not reconnecting and its window has room; never waits.
  void DrainOutbox(Connection* connection);

 private:
  ~TransportAdapter() override;

  int AddConnection(uint32_t dialIpv4, uint16_t dialPort, const UUID& socket, RefPtr<Connection>* out);
  void RemoveConnection(Connection* connection);
  // The one way out of every close: the connection leaves every table, its
  // layers, outbox and budget share are freed, its socket (if any) is closed
  // and Disconnected reaches the users under every name, now or (deferred)
  // on the next tick. Monitor held; let go around the socket and the users.
  void CloseForGood(Connection* connection, bool deferred);
  // Indexes: every socket change and rename goes through these.
  void SetSocket(Connection* connection, const UUID& socket);
  void SetId(Connection* connection, const UUID& id);
  // Past the listener's slots, the oldest waiting connection of the address
  // holding the most goes.
  void ShedWaiting();
  // One line for the waiting connections closed since shedSince_.
  void LogSheds(int64_t now);
  // Disconnected for closes started inside a user's call and for names let
  // go of. Under the monitor.
  void AnnounceGone();
  // The name a connection taken over by a new socket was announced under
  // now names it; past kMaxFormerIds such names the oldest is reported gone
  // (on the next tick), so a connection that comes back often keeps a few.
  void Adopt(Connection* connection, const UUID& name);
  void FinishReconnecting(Connection* connection);
  void ReapplyKeepAlive(Connection* connection);
  // By its current name: what a reconnect record must name.
  RefPtr<Connection> FindById(const UUID& id);
  // By any name it carried: users may hold any of them (a call delivered
  // before a rename is answered under the name it came with).
  RefPtr<Connection> FindByName(const UUID& name);
  RefPtr<Connection> FindBySocket(const UUID& socket);
  bool Listed(Connection* connection);
  int SetMode(int mode);
  // Calls every registered user that is still alive, with the monitor released.
  int NotifyUsers(const std::function<int(ITransport::ITransportNotify*)>& call);
  int RaiseEvent(const UUID& connectionId, int event);
  // Event 1 under every name the removed connection carried, current last.
  int RaiseDisconnected(Connection* connection);
  // Looks the connection up and runs call on its socket with the monitor released.
  int OnSocket(const UUID& connectionId, const std::function<int(const UUID&)>& call);

  // First member: the layers of every connection wait on it until the end.
  std::unique_ptr<Scheduler::Monitor> monitor_;
  RefPtr<ITransportFastWrite> inner_;
  const uint32_t bindAddress_;
  const uint16_t port_;
  // Every listed connection, by its arrival; the indexes below point into it.
  std::map<uint64_t, RefPtr<Connection>> connections_;
  uint64_t nextArrival_ = 1;
  // Every name a listed connection carried, and the socket it holds now.
  std::map<UUID, Connection*> names_;
  std::map<UUID, Connection*> sockets_;
  // Accepted connections waiting for their peer, by arrival.
  std::map<uint64_t, Connection*> waiting_;
  // Listed connections per peer address, with the flow-control factory they
  // share.
  struct Address {
    size_t connections = 0;
    std::shared_ptr<FlowControl::MyFactory> factory;
  };
  std::map<uint32_t, Address> addresses_;
  // Names of connections gone lately -> (first name, address), and their
  // order, the oldest first.
  std::map<UUID, std::pair<UUID, uint32_t>> goneNames_;
  std::deque<UUID> goneOrder_;
  // Removed by a close started inside a user's call: Disconnected on the
  // next tick.
  std::vector<RefPtr<Connection>> goneUnannounced_;
  // Adopted names let go of: Disconnected on the next tick.
  std::vector<UUID> namesUnannounced_;
  // Waiting connections closed for slots since shedSince_ (monotonic ms),
  // by address; at most kMaxListenerConnections addresses hold a slot, so
  // the map stays that small between summaries.
  std::map<uint32_t, uint64_t> shedByAddress_;
  uint64_t shed_ = 0;
  int64_t shedSince_ = 0;
  IListenerSlots::IChooser* chooser_ = nullptr;
  std::vector<ITransport::ITransportNotify*> notify_;
  int writeTimeoutMs_ = kDefaultWriteTimeoutMs;
  int mode_ = 0;
  bool initialized_ = false;
  RefPtr<ITimer> timer_;
  ILayerClock* clock_;
  HeldBytesBudget& budget_;
  // Per inner socket, the connection each message was read for, in order:
  // a message acknowledged on the receive thread reaches its users even when
  // the socket was dropped or handed to another connection before the
  // notification thread delivers it.
  std::map<UUID, std::deque<RefPtr<Connection>>> deliveries_;
};

class TransportAdapter::Connection final : public IResendConnection, public IRefCountImpl {
 public:
  // The bottom of each stack: writes records (or, in mode 0, the message
  // itself) on the connection's current socket.
  class NetworkLayer final : public ITransportLayer {
   public:
    NetworkLayer(Connection* connection, int stackMode) : connection_(connection), stackMode_(stackMode) {}
    int Send(IDataStream* message, int timeoutMs) override;
    int Receive(IDataStream**, ITransport::PostReceiveTask**) override { return 0; }
    int OnConnect(const UUID&, const UUID&, bool) override { return 0; }
    int OnDisconnect() override { return 0; }

   private:
    Connection* connection_;
    int stackMode_;
  };

  Connection(TransportAdapter* adapter, uint32_t dialIpv4, uint16_t dialPort, const UUID& socket)
      : adapter_(adapter), dialIpv4_(dialIpv4), dialPort_(dialPort), firstId_(socket), id_(socket) {
    instance_.Generate();
  }
  ~Connection() override { account_->Forget(); }
  // What the layers hold for the peer: unacknowledged records, pieces of an
  // unfinished message and messages waiting in the outbox. Under the
  // monitor, after each change. The peer's progress is what its sockets
  // take, which their queues count on the same account; an acknowledgement
  // only confirms bytes already counted as taken.
  void CountHeld() {
    uint64_t queued = outboxBytes_;
    uint64_t unfinished = 0;
    if (resend1_) queued += resend1_->QueuedBytes();
    if (resend2_) {
      queued += resend2_->QueuedBytes();
      unfinished = fragment_->PendingBytes();
    }
    // With the resend layers the frames queued are the records they keep.
    account_->SetOwn(queued, unfinished, mode_ != 0);
  }
  // The socket's queue counts on the connection's account from now on.
  void SetWriter(RefPtr<IWriter> writer) {
    writer_ = std::move(writer);
    if (writer_) writer_->CountOn(account_);
  }
  // The window admits a write now (a disabled layer passes everything).
  bool WindowHasRoom() const { return mode_ != 2 || !flow_ || !flow_->enabled() || flow_->flowControl()->HasRoom(); }
  // Forgets what waits in the outbox.
  void DropOutbox() {
    outbox_.clear();
    outboxBytes_ = 0;
  }

  void BuildStacks(const std::shared_ptr<FlowControl::MyFactory>& factory) {
    factory_ = factory;
    network0_ = std::make_unique<NetworkLayer>(this, 0);
    auto resend1 = std::make_unique<ResendLayer>(this, std::make_unique<NetworkLayer>(this, 1));
    resend1_ = resend1.get();
    layers1_ = {resend1.get()};
    top1_ = std::move(resend1);
    auto flow = std::make_unique<FlowControlLayer>(static_cast<ITransport*>(adapter_), this, this, peerIpv4_, peerPort_,
                                                   factory->Create(), std::make_unique<NetworkLayer>(this, 2),
                                                   adapter_->clock());
    ITransportLayer* flowLayer = flow.get();
    flow_ = flow.get();
    auto fragment = std::make_unique<FragmentLayer>(this, std::move(flow));
    ITransportLayer* fragmentLayer = fragment.get();
    fragment_ = fragment.get();
    auto resend2 = std::make_unique<ResendLayer>(this, std::move(fragment));
    resend2_ = resend2.get();
    layers2_ = {resend2.get(), fragmentLayer, flowLayer};
    top2_ = std::move(resend2);
  }

  uint64_t GetSocketGeneration() override { return generation_; }

  void OnPartialSend() override {
    const uint64_t before = generation_;
    if (connected_) adapter_->Reconnect(Result_ConnectionLost, this, socket_, false);
    if (generation_ != before) return;
    // Not reconnectable: drop the pieces on both ends all the same; the
    // socket's disconnect event then removes the connection.
    ++generation_;
    LayersDisconnect();
    CountHeld();
    writer_.Reset();
    if (!IsNil(socket_)) adapter_->CloseSocket(socket_);
  }

  int OnConnect(const UUID& peerId, const UUID& peerInstance, bool isReconnect) override {
    return adapter_->HandleConnect(this, peerId, peerInstance, isReconnect);
  }

  ITransportLayer* Top(int mode) {
    if (mode == 1) return top1_.get();
    if (mode == 2) return top2_.get();
    return network0_.get();
  }
  const std::vector<ITransportLayer*>& Layers() {
    static const std::vector<ITransportLayer*> none;
    return mode_ == 1 ? layers1_ : mode_ == 2 ? layers2_ : none;
  }
  // Every layer of the current stack, top first, up to the first failure.
  int LayersConnect(const UUID& id, const UUID& instance, bool isReconnect) {
    int result = 0;
    for (ITransportLayer* layer : Layers()) {
      result = layer->OnConnect(id, instance, isReconnect);
      if (result < 0) break;
    }
    return result;
  }
  int LayersDisconnect() {
    int result = 0;
    for (ITransportLayer* layer : Layers()) {
      result = layer->OnDisconnect();
      if (result < 0) break;
    }
    return result;
  }
  // Forgets the socket: the generation moves and the layers drop what they
  // held for it, in one monitor hold. Returns the socket to close.
  UUID DetachSocket() {
    UUID old = socket_;
    adapter_->SetSocket(this, UUID());
    ++generation_;
    writer_.Reset();
    LayersDisconnect();
    CountHeld();
    return old;
  }
  bool Dials() const { return dialIpv4_ != 0 || dialPort_ != 0; }
  // A take-over resends the whole unacknowledged queue, like a fresh
  // connect record, and counts against the same bound; a peer that lost its
  // sockets for real acknowledges all that was sent again (or is owed
  // nothing) between its reconnections, which starts the count afresh. One
  // acknowledged record now and then does not: it would re-arm the bound
  // for a peer that has the rest resent over and over. False: refused.
  bool CountTakeOver() {
    ResendLayer* resend = mode_ == 1 ? resend1_ : mode_ == 2 ? resend2_ : nullptr;
    const uint64_t queued = resend ? resend->QueuedBytes() : 0;
    const uint64_t acknowledged = resend ? resend->NextSequence() - 1 - resend->QueuedRecords() : 0;
    if (queued == 0 || acknowledged >= resentThrough_) takeOvers_ = 0;
    resentThrough_ = resend ? resend->NextSequence() - 1 : 0;
    if (takeOvers_ >= kMaxIntroductions) return false;
    ++takeOvers_;
    return true;
  }

  TransportAdapter* adapter_;
  const uint32_t dialIpv4_;
  const uint16_t dialPort_;
  uint32_t peerIpv4_ = 0;
  uint16_t peerPort_ = 0;
  // The name it was announced under (its accepted socket's id).
  const UUID firstId_;
  UUID id_;
  UUID socket_;
  UUID instance_;
  std::shared_ptr<FlowControl::MyFactory> factory_;
  std::unique_ptr<ITransportLayer> network0_;
  std::unique_ptr<ITransportLayer> top1_;
  std::unique_ptr<ITransportLayer> top2_;
  std::vector<ITransportLayer*> layers1_;
  std::vector<ITransportLayer*> layers2_;
  bool connected_ = false;
  bool reconnecting_ = false;
  // Monotonic ms.
  int64_t reconnectStart_ = 0;
  int64_t reconnectDelay_ = 0;
  int64_t nextAttempt_ = 0;
  RefPtr<IWriter> writer_;
  int mode_ = 0;
  bool writing_ = false;
  int keepAliveInterval_ = 0;
  int keepAliveTimeout_ = 0;
  uint64_t generation_ = 1;
  // The names the connection carried before its current one, oldest first.
  std::vector<UUID> formerIds_;
  // Connect records with a fresh instance taken on this connection.
  int introductions_ = 0;
  // The names of the sockets that took it over (see Adopt), oldest first.
  std::deque<UUID> adoptedIds_;
  // Take-overs since the peer last acknowledged all that a take-over sent
  // again, and the last record the latest take-over sent again.
  int takeOvers_ = 0;
  uint64_t resentThrough_ = 0;
  // Its key in connections_ (and waiting_); 0 until listed.
  uint64_t arrival_ = 0;
  bool listed_ = false;
  // Chosen to make room while waiting: the next tick closes it.
  bool closeDue_ = false;
  // Messages written on the delivery thread that wait, oldest first.
  std::deque<RefPtr<IDataStream>> outbox_;
  uint64_t outboxBytes_ = 0;
  ResendLayer* resend1_ = nullptr;
  ResendLayer* resend2_ = nullptr;
  FragmentLayer* fragment_ = nullptr;
  FlowControlLayer* flow_ = nullptr;
  // The connection's one share of the process's held-bytes budget, which
  // the frame queues of its sockets count on too and which follows it
  // across sockets. Shedding it only marks it (the budget's caller may hold
  // any monitor); the next timer tick closes it.
  const std::shared_ptr<HeldBytesAccount> account_ = std::make_shared<HeldBytesAccount>(adapter_->budget());
  LineCounter writes_;
  LineCounter reads_;
  LineCounter prereads_;
};

int TransportAdapter::Connection::NetworkLayer::Send(IDataStream* message, int timeoutMs) {
  if (!message) return Result_InvalidPointer;
  Connection* c = connection_;
  TransportAdapter* adapter = c->adapter_;
  // Flow-control acknowledgements come here from outside the monitor.
  MonitorGuard hold(adapter->monitor());
  uint8_t first = 0;
  if (!PeekLayerRecordType(message, &first)) return Result_InvalidArgument;
  uint32_t size = 0;
  uint32_t position = 0;
  message->GetSize(&size);
  message->GetPosition(&position);
  UUID type;
  if (first != 0) {
    type = stackMode_ == 1 ? LayeredMessageType() : FlowControlledMessageType();
  } else {
    if (RemainingBytes(message) < kAdapterHeaderSize) return Result_InvalidArgument;
    message->ReadUInt8(&first);
    type.Deserialize(message);
    message->GetPosition(&position);
  }
  if (size - position > kMaxMessageBody) return Result_InvalidArgument;
  RefPtr<IDataStream> body;
  int result = CreateSubStream(message, position, size, body.Receive());
  if (result < 0) return result;

  const uint64_t generation = c->generation_;
  const bool noWait = timeoutMs < 0 || OnDeliveryThread();
  if (timeoutMs > 0 && !noWait && c->reconnecting_) {
    if (!adapter->WaitWhile([c] { return c->reconnecting_; }, kNetworkReconnectWaitMs)) {
      LOG_SEVERE("timeout waiting for reconnect: %s", c->id_.ToString().c_str());
      return Result_WriteTimeout;
    }
    // The reconnection already sent this record again, whole.
    if (c->generation_ != generation) return 0;
  }
  if (!c->writer_) return Result_ConnectionLost;
  RefPtr<IWriter> writer = c->writer_;
  const UUID socket = c->socket_;
  {
    // Monitor let go: only the copied writer and socket are used; Reconnect
    // compares that socket with the connection's current one before acting.
    MonitorUnlockGuard open(adapter->monitor());
    writer->Reserved();
    result = noWait ? writer->WriteQueued(type, body.Get()) : writer->Write(type, body.Get());
  }
  if (timeoutMs > 0 && IsLoss(result)) result = adapter->Reconnect(result, c, socket, !noWait);
  adapter->CountLine(&c->writes_, "writes to", c);
  return result;
}

TransportAdapter::TransportAdapter(uint32_t bindAddress, uint16_t port, ITransportFastWrite* inner,
                                   HeldBytesBudget& budget)
    : monitor_(GetDefaultScheduler()->CreateMonitor()),
      inner_(inner, true),
      bindAddress_(bindAddress),
      port_(port),
      clock_(GetSystemLayerClock()),
      budget_(budget) {}

TransportAdapter::~TransportAdapter() {
  // The timer first: no tick runs once the rest goes.
  timer_.Reset();
  if (initialized_) {
    inner_->RemoveNotify(this);
    inner_->SetDataHook(nullptr);
  }
  deliveries_.clear();
  connections_.clear();
  inner_.Reset();
}

int TransportAdapter::StartTimer() {
  int result = CreateTimer(timer_.Receive());
  if (result < 0) return result;
  return timer_->Start(kTimerPeriodMs, this, kTimerFirstTickMs);
}

bool TransportAdapter::WaitWhile(const std::function<bool()>& pred, int64_t timeoutMs) {
  // Monitor waits also end on any notify: count the whole wait.
  const int64_t deadline = clock_->MonotonicMs() + timeoutMs;
  while (pred()) {
    const int64_t left = deadline - clock_->MonotonicMs();
    if (left <= 0) return false;
    monitor_->Wait(static_cast<uint32_t>(std::min<int64_t>(left, 100)));
  }
  return true;
}

void TransportAdapter::CountLine(LineCounter* counter, const char* what, Connection* c) {
  int counted = 0;
  int elapsed = 0;
  if (counter->Tick(clock_->MonotonicMs(), &counted, &elapsed)) {
    LOG_SPEW(1, "%d %s connection %s socket %s in %d ms", counted, what, c->id_.ToString().c_str(),
             c->socket_.ToString().c_str(), elapsed);
  }
}

void TransportAdapter::CloseSocket(const UUID& socket) {
  // Monitor let go: callers have detached the socket or dropped the
  // connection's writer first, and read its state afresh afterwards (Listed,
  // reconnecting_, socket_, generation_).
  MonitorUnlockGuard open(monitor_.get());
  inner_->CloseConnection(socket);
}

int TransportAdapter::Initialize(bool asyncNotify, bool enabled) {
  MonitorGuard hold(monitor_.get());
  if (initialized_) return Result_AlreadyInitialized;
  initialized_ = true;
  // Monitor let go: nothing is read after it; initialized_ already set keeps
  // a second Initialize out meanwhile.
  MonitorUnlockGuard open(monitor_.get());
  int result = inner_->Initialize(asyncNotify, enabled);
  if (result >= 0) result = inner_->AddNotify(this);
  if (result >= 0) result = inner_->SetDataHook(this);
  return result;
}

int TransportAdapter::Finalize() {
  RefPtr<ITimer> timer;
  {
    MonitorGuard hold(monitor_.get());
    timer = std::move(timer_);
    // Writers waiting for a window or a reconnection give up now: nothing
    // will come back, and stopping must not wait out their time-outs.
    // Each goes the one way out, without closing its socket: the inner
    // transport's Finalize closes them all at once.
    std::vector<RefPtr<Connection>> all;
    for (const auto& [arrival, c] : connections_) all.push_back(c);
    AnnounceGone();
    if (shed_ != 0) LogSheds(clock_->MonotonicMs());
    for (const auto& c : all) {
      c->DetachSocket();
      CloseForGood(c.Get(), false);
    }
    monitor_->NotifyAll();
  }
  timer.Reset();
  inner_->RemoveNotify(this);
  inner_->SetDataHook(nullptr);
  return inner_->Finalize();
}

int TransportAdapter::AddNotify(ITransport::ITransportNotify* receiver) {
  if (!receiver) return Result_InvalidPointer;
  MonitorGuard hold(monitor_.get());
  // Registered twice would mean every message delivered twice.
  if (std::find(notify_.begin(), notify_.end(), receiver) == notify_.end()) notify_.push_back(receiver);
  return 0;
}

int TransportAdapter::RemoveNotify(ITransport::ITransportNotify* receiver) {
  MonitorGuard hold(monitor_.get());
  notify_.erase(std::remove(notify_.begin(), notify_.end(), receiver), notify_.end());
  return 0;
}

int TransportAdapter::SetKeepAlive(const UUID& connectionId, int intervalMs, int timeoutMs) {
  {
    MonitorGuard hold(monitor_.get());
    RefPtr<Connection> c = FindByName(connectionId);
    if (!c) return Result_InvalidArgument;
    c->keepAliveInterval_ = intervalMs;
    c->keepAliveTimeout_ = timeoutMs;
  }
  return OnSocket(connectionId,
                  [&](const UUID& socket) { return inner_->SetKeepAlive(socket, intervalMs, timeoutMs); });
}

int TransportAdapter::SetWriteTimeout(int timeoutMs) {
  const int value = std::max(timeoutMs, kDefaultWriteTimeoutMs);
  const int result = inner_->SetWriteTimeout(value);
  if (result >= 0) {
    MonitorGuard hold(monitor_.get());
    writeTimeoutMs_ = value;
  }
  return result;
}

int TransportAdapter::OnSocket(const UUID& connectionId, const std::function<int(const UUID&)>& call) {
  MonitorGuard hold(monitor_.get());
  RefPtr<Connection> c = FindByName(connectionId);
  if (!c) return Result_InvalidArgument;
  const UUID socket = c->socket_;
  // Monitor let go: nothing is read after it; a socket closed meanwhile makes
  // the inner transport's call fail.
  MonitorUnlockGuard open(monitor_.get());
  return call(socket);
}

int TransportAdapter::GetPeerIpv4(const UUID& connectionId, uint32_t* ipv4, uint16_t* port) {
  // From the connection's own record, which a reconnection (only ever from
  // the same address) keeps: no round trip to the inner transport's
  // connection manager, which a caller on the delivery thread would make
  // every peer wait for. A connection waiting for its peer to come back
  // still answers: it is not gone until its disconnect.
  MonitorGuard hold(monitor_.get());
  RefPtr<Connection> c = FindByName(connectionId);
  if (!c) return Result_InvalidArgument;
  if (ipv4) *ipv4 = c->peerIpv4_;
  if (port) *port = c->peerPort_;
  return 0;
}

RefPtr<TransportAdapter::Connection> TransportAdapter::FindById(const UUID& id) {
  auto it = names_.find(id);
  if (it == names_.end() || it->second->id_ != id) return {};
  return RefPtr<Connection>(it->second, true);
}

RefPtr<TransportAdapter::Connection> TransportAdapter::FindByName(const UUID& name) {
  auto it = names_.find(name);
  if (it == names_.end()) return {};
  return RefPtr<Connection>(it->second, true);
}

RefPtr<TransportAdapter::Connection> TransportAdapter::FindBySocket(const UUID& socket) {
  if (IsNil(socket)) return {};
  auto it = sockets_.find(socket);
  if (it == sockets_.end()) return {};
  return RefPtr<Connection>(it->second, true);
}

bool TransportAdapter::Listed(Connection* connection) { return connection->listed_; }

void TransportAdapter::SetSocket(Connection* c, const UUID& socket) {
  auto it = sockets_.find(c->socket_);
  if (it != sockets_.end() && it->second == c) sockets_.erase(it);
  c->socket_ = socket;
  if (c->listed_ && !IsNil(socket)) sockets_[socket] = c;
}

void TransportAdapter::SetId(Connection* c, const UUID& id) {
  c->id_ = id;
  if (c->listed_) names_[id] = c;
}

bool TransportAdapter::FirstName(const UUID& name, UUID* first, uint32_t* ipv4) {
  MonitorGuard hold(monitor_.get());
  auto live = names_.find(name);
  if (live != names_.end()) {
    if (first) *first = live->second->firstId_;
    if (ipv4) *ipv4 = live->second->peerIpv4_;
    return true;
  }
  auto gone = goneNames_.find(name);
  if (gone == goneNames_.end()) return false;
  if (first) *first = gone->second.first;
  if (ipv4) *ipv4 = gone->second.second;
  return true;
}

int TransportAdapter::SetSlotChooser(IListenerSlots::IChooser* chooser) {
  auto* slots = dynamic_cast<IListenerSlots*>(inner_.Get());
  if (!slots) return Result_NotImplemented;
  {
    MonitorGuard hold(monitor_.get());
    chooser_ = chooser;
  }
  return slots->SetSlotChooser(chooser ? this : nullptr);
}

bool TransportAdapter::ChooseConnectionToClose(UUID* socket) {
  // On the inner listener's thread, which holds its own lock: the user's
  // chooser takes only its own, and the monitor is never held across a call
  // into the inner transport, so neither waits for the listener.
  MonitorGuard hold(monitor_.get());
  UUID name;
  if (!chooser_ || !chooser_->ChooseConnectionToClose(&name)) return false;
  auto it = names_.find(name);
  if (it == names_.end()) return false;
  Connection* c = it->second;
  if (IsNil(c->socket_)) {
    // Waiting for its peer: it holds no socket the listener could close.
    c->closeDue_ = true;
    return false;
  }
  *socket = c->socket_;
  return true;
}

int TransportAdapter::AddConnection(uint32_t dialIpv4, uint16_t dialPort, const UUID& socket,
                                    RefPtr<Connection>* out) {
  RefPtr<Connection> c(new Connection(this, dialIpv4, dialPort, socket), false);
  uint32_t peerIpv4 = 0;
  uint16_t peerPort = 0;
  RefPtr<IWriter> writer;
  int result = 0;
  {
    // Monitor let go: the new connection is not listed yet, so no one else
    // sees it; the peer's flow-control factory is looked up afresh after it.
    MonitorUnlockGuard open(monitor_.get());
    result = inner_->GetPeerIpv4(socket, &peerIpv4, &peerPort);
    if (result >= 0) result = inner_->CreateWriter(socket, writer.Receive());
    if (result < 0) inner_->CloseConnection(socket);
  }
  if (result < 0) return result;
  c->peerIpv4_ = peerIpv4;
  c->peerPort_ = peerPort;
  c->SetWriter(writer);
  LOG_SPEW(1, "add connection %s socket %s ip %x port %d peer ip %x peer port %d my ip %x my port %d",
           c->id_.ToString().c_str(), socket.ToString().c_str(), dialIpv4, dialPort, peerIpv4, peerPort,
           bindAddress_, port_);
  Address& address = addresses_[peerIpv4];
  if (!address.factory) address.factory = std::make_shared<FlowControl::MyFactory>(monitor_.get(), clock_);
  ++address.connections;
  c->BuildStacks(address.factory);
  c->mode_ = mode_;
  c->arrival_ = nextArrival_++;
  c->listed_ = true;
  connections_.emplace(c->arrival_, c);
  names_[c->id_] = c.Get();
  SetSocket(c.Get(), socket);
  *out = c;
  return 0;
}

void TransportAdapter::RemoveConnection(Connection* connection) {
  if (!connection->listed_) return;
  LOG_SPEW(1, "remove connection %s socket %s", connection->id_.ToString().c_str(),
           connection->socket_.ToString().c_str());
  // Writers waiting for its reconnection give up now, not at their deadline.
  connection->reconnecting_ = false;
  RefPtr<Connection> keep(connection, true);
  // Its names are remembered a while: calls it left queued still name it.
  std::vector<UUID> names = connection->formerIds_;
  names.insert(names.end(), connection->adoptedIds_.begin(), connection->adoptedIds_.end());
  names.push_back(connection->id_);
  for (const UUID& name : names) {
    auto it = names_.find(name);
    if (it == names_.end() || it->second != connection) continue;
    names_.erase(it);
    if (goneNames_.count(name) == 0) goneOrder_.push_back(name);
    goneNames_[name] = {connection->firstId_, connection->peerIpv4_};
  }
  while (goneOrder_.size() > kRememberedGone) {
    goneNames_.erase(goneOrder_.front());
    goneOrder_.pop_front();
  }
  auto socket = sockets_.find(connection->socket_);
  if (socket != sockets_.end() && socket->second == connection) sockets_.erase(socket);
  waiting_.erase(connection->arrival_);
  auto address = addresses_.find(connection->peerIpv4_);
  if (address != addresses_.end() && --address->second.connections == 0) addresses_.erase(address);
  connection->listed_ = false;
  connections_.erase(connection->arrival_);
  monitor_->NotifyAll();
}

void TransportAdapter::CloseForGood(Connection* c, bool deferred) {
  RefPtr<Connection> keep(c, true);
  if (!c->listed_) return;
  c->connected_ = false;
  c->reconnecting_ = false;
  c->closeDue_ = false;
  c->DropOutbox();
  const UUID socket = c->DetachSocket();
  // Counted again from nothing should anything count it after this.
  c->account_->Forget();
  RemoveConnection(c);
  if (!IsNil(socket)) CloseSocket(socket);
  if (deferred) {
    goneUnannounced_.push_back(keep);
  } else {
    RaiseDisconnected(c);
  }
}

void TransportAdapter::Adopt(Connection* c, const UUID& name) {
  if (names_.count(name) != 0) return;
  c->adoptedIds_.push_back(name);
  names_[name] = c;
  goneNames_.erase(name);
  if (c->adoptedIds_.size() <= kMaxFormerIds) return;
  const UUID oldest = c->adoptedIds_.front();
  c->adoptedIds_.pop_front();
  auto it = names_.find(oldest);
  if (it != names_.end() && it->second == c) names_.erase(it);
  goneOrder_.push_back(oldest);
  goneNames_[oldest] = {c->firstId_, c->peerIpv4_};
  namesUnannounced_.push_back(oldest);
}

void TransportAdapter::ShedWaiting() {
  while (connections_.size() > kMaxListenerConnections && !waiting_.empty()) {
    // The waiting are few (bounded here), so looking at each is cheap.
    Connection* chosen = nullptr;
    size_t most = 0;
    for (const auto& [arrival, c] : waiting_) {
      auto address = addresses_.find(c->peerIpv4_);
      const size_t held = address == addresses_.end() ? 0 : address->second.connections;
      if (held > most) {
        most = held;
        chosen = c;
      }
    }
    if (!chosen) return;
    if (shed_ == 0) {
      LOG_SEVERE("connection %s closed: waiting for its peer, it held a slot of %s", chosen->id_.ToString().c_str(),
                 FormatIPv4(chosen->peerIpv4_).c_str());
      shedSince_ = clock_->MonotonicMs();
    }
    ++shed_;
    ++shedByAddress_[chosen->peerIpv4_];
    CloseForGood(chosen, false);
  }
}

void TransportAdapter::AnnounceGone() {
  std::vector<RefPtr<Connection>> gone = std::move(goneUnannounced_);
  goneUnannounced_.clear();
  for (const auto& c : gone) RaiseDisconnected(c.Get());
  std::vector<UUID> names = std::move(namesUnannounced_);
  namesUnannounced_.clear();
  for (const UUID& name : names) RaiseEvent(name, TransportEvent_Disconnected);
}

void TransportAdapter::LogSheds(int64_t now) {
  // The first of the interval had its own line.
  if (shed_ > 1) {
    std::vector<std::pair<uint64_t, uint32_t>> most;
    most.reserve(shedByAddress_.size());
    for (const auto& [address, count] : shedByAddress_) most.emplace_back(count, address);
    const size_t named = std::min(most.size(), kShedSummaryAddresses);
    std::partial_sort(most.begin(), most.begin() + static_cast<std::ptrdiff_t>(named), most.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string from;
    for (size_t i = 0; i < named; ++i) {
      if (!from.empty()) from += ", ";
      from += FormatIPv4(most[i].second) + " (" + std::to_string(most[i].first) + ")";
    }
    if (most.size() > named) from += ", " + std::to_string(most.size() - named) + " more";
    LOG_SEVERE("%llu connections waiting for their peer closed in the last %lld ms for the slots they held: %s",
               static_cast<unsigned long long>(shed_), static_cast<long long>(now - shedSince_), from.c_str());
  }
  shed_ = 0;
  shedByAddress_.clear();
}

int TransportAdapter::OpenConnection(uint32_t ipv4, uint16_t port, UUID* connectionId, int timeoutMs) {
  if (!connectionId) return Result_InvalidPointer;
  UUID socket;
  int result = inner_->OpenConnection(ipv4, port, &socket, timeoutMs);
  if (result < 0) return result;
  MonitorGuard hold(monitor_.get());
  RefPtr<Connection> c;
  result = AddConnection(ipv4, port, socket, &c);
  if (result < 0) return result;
  result = c->LayersConnect(c->id_, c->instance_, false);
  if (result < 0) {
    // The caller never learns this connection: leave nothing of it behind.
    const UUID old = c->DetachSocket();
    RemoveConnection(c.Get());
    CloseSocket(old);
    return result;
  }
  *connectionId = c->id_;
  return 0;
}

int TransportAdapter::CloseConnection(const UUID& connectionId) {
  MonitorGuard hold(monitor_.get());
  RefPtr<Connection> c = FindByName(connectionId);
  if (!c) return Result_InvalidArgument;
  // A nil connect record tells the peer not to wait for a reconnection.
  c->LayersConnect(UUID(), c->instance_, false);
  // Gone from the tables at once: a reconnect record naming it meanwhile
  // finds nothing to take over.
  CloseForGood(c.Get(), true);
  return 0;
}

int TransportAdapter::CloseAllConnections() {
  std::vector<UUID> ids;
  {
    MonitorGuard hold(monitor_.get());
    for (const auto& [arrival, c] : connections_) ids.push_back(c->id_);
  }
  for (const UUID& id : ids) {
    const int result = CloseConnection(id);
    if (result < 0) return result;
  }
  return 0;
}

int TransportAdapter::Write(const UUID& connectionId, const UUID& messageType, IDataStream* body) {
  if (!body) return Result_InvalidPointer;
  MonitorGuard hold(monitor_.get());
  RefPtr<Connection> c = FindByName(connectionId);
  if (!c) return Result_InvalidArgument;
  // A message no frame can carry is refused before a layer queues it: once
  // queued it would be resent, and refused, on every reconnection.
  uint32_t bodySize = 0;
  body->GetSize(&bodySize);
  const uint32_t limit = c->mode_ == 0 ? kMaxMessageBody : kMaxMessageBody - kLayeredOverhead;
  if (bodySize > limit) {
    LOG_SEVERE("message of %u bytes for connection %s exceeds %u", bodySize, c->id_.ToString().c_str(), limit);
    return Result_InvalidArgument;
  }
  RefPtr<IDataStream> header;
  RefPtr<IDataStream> message;
  int result = CreateDataStream(header.Receive());
  if (result >= 0) {
    header->WriteUInt8(0);
    messageType.Serialize(header.Get());
    result = ConcatenateDataStreams(header.Get(), body, message.Receive());
  }
  if (result < 0) return result;
  if (OnDeliveryThread()) {
    // The delivery thread carries every peer's messages: this one's waits
    // in its connection's outbox and leaves as the peer takes it. A peer
    // that takes nothing loses its connection, not other callers' time.
    const uint64_t size = static_cast<uint64_t>(bodySize) + kAdapterHeaderSize;
    if (!c->outbox_.empty() && c->outboxBytes_ + size > kMaxOutboxBytes) {
      LOG_SEVERE("connection %s closed: %llu bytes of its answers wait for it (at most %llu)",
                 c->id_.ToString().c_str(), static_cast<unsigned long long>(c->outboxBytes_),
                 static_cast<unsigned long long>(kMaxOutboxBytes));
      CloseForGood(c.Get(), true);
      return Result_ConnectionLost;
    }
    c->outbox_.push_back(message);
    c->outboxBytes_ += size;
    DrainOutbox(c.Get());
    return 0;
  }
  if (!WaitWhile([&] { return c->writing_; }, kWriterBusyWaitMs)) {
    LOG_SEVERE("write timeout for connection %s", c->id_.ToString().c_str());
    return Result_WriteTimeout;
  }
  // What waits in the outbox was written first.
  DrainOutbox(c.Get());
  if (!WaitWhile([&] { return c->writing_; }, kWriterBusyWaitMs)) {
    LOG_SEVERE("write timeout for connection %s", c->id_.ToString().c_str());
    return Result_WriteTimeout;
  }
  c->writing_ = true;
  const UUID socket = c->socket_;
  result = c->Top(c->mode_)->Send(message.Get(), writeTimeoutMs_);
  if (result == Result_ConnectionLost || result == Result_ConnectionNotFound) {
    result = Reconnect(result, c.Get(), socket, true);
  }
  if (result < 0) {
    LOG_SEVERE("write failed for connection %s %x", c->id_.ToString().c_str(), static_cast<unsigned>(result));
  }
  c->CountHeld();
  c->writing_ = false;
  monitor_->NotifyAll();
  DrainOutbox(c.Get());
  return result;
}

void TransportAdapter::DrainOutbox(Connection* c) {
  RefPtr<Connection> keep(c, true);
  bool sent = false;
  while (!c->outbox_.empty() && !c->writing_ && !c->reconnecting_ && c->writer_ && c->WindowHasRoom() &&
         Listed(c)) {
    RefPtr<IDataStream> message = std::move(c->outbox_.front());
    c->outbox_.pop_front();
    uint32_t size = 0;
    message->GetSize(&size);
    c->outboxBytes_ -= std::min<uint64_t>(c->outboxBytes_, size);
    c->writing_ = true;
    const UUID socket = c->socket_;
    // The window admits the whole message at once (it had room); the socket
    // takes what it can and the connection's own queue the rest.
    int result = c->Top(c->mode_)->Send(message.Get(), kLayerNoWait);
    const bool lost = IsLoss(result);
    if (result == Result_ConnectionLost || result == Result_ConnectionNotFound) {
      result = Reconnect(result, c, socket, false);
    }
    if (result < 0) {
      LOG_SEVERE("write failed for connection %s %x", c->id_.ToString().c_str(), static_cast<unsigned>(result));
    }
    c->writing_ = false;
    sent = true;
    // Gone for good: what waits would only fail the same way.
    if (lost && result < 0) c->DropOutbox();
  }
  if (sent) monitor_->NotifyAll();
  c->CountHeld();
}

int TransportAdapter::Reconnect(int code, Connection* c, const UUID& failedSocket, bool wait) {
  MonitorGuard hold(monitor_.get());
  RefPtr<Connection> keep(c, true);
  if (!c->connected_) {
    LOG_SPEW(1, "will not reconnect connection %s ip %x port %d socket %s", c->id_.ToString().c_str(), c->dialIpv4_,
             c->dialPort_, failedSocket.ToString().c_str());
    return code;
  }
  if (!c->reconnecting_) {
    if (c->socket_ != failedSocket) return IsNil(c->socket_) ? code : 0;
    LOG_SEVERE("reconnect connection %s ip %x port %d socket %s", c->id_.ToString().c_str(), c->dialIpv4_,
               c->dialPort_, failedSocket.ToString().c_str());
    c->reconnecting_ = true;
    // An accepted connection waits for its peer holding a listener slot.
    if (!c->Dials() && Listed(c)) waiting_[c->arrival_] = c;
    const UUID old = c->DetachSocket();
    c->reconnectStart_ = clock_->MonotonicMs();
    c->reconnectDelay_ = kFirstDelayMs;
    c->nextAttempt_ = 0;
    CloseSocket(old);
  }
  if (!wait) return 0;
  WaitWhile([c] { return c->reconnecting_; }, kReconnectWaitMs);
  return IsNil(c->socket_) ? code : 0;
}

void TransportAdapter::FinishReconnecting(Connection* c) {
  if (!c->reconnecting_) return;
  c->reconnecting_ = false;
  waiting_.erase(c->arrival_);
  c->reconnectStart_ = c->reconnectDelay_ = c->nextAttempt_ = 0;
  monitor_->NotifyAll();
  if (IsNil(c->socket_)) {
    LOG_SEVERE("reconnect failed for connection %s", c->id_.ToString().c_str());
    c->connected_ = false;
    return;
  }
  LOG_SEVERE("reconnect succeeded for connection %s ip %x port %d socket %s", c->id_.ToString().c_str(),
             c->dialIpv4_, c->dialPort_, c->socket_.ToString().c_str());
  ReapplyKeepAlive(c);
  DrainOutbox(c);
}

void TransportAdapter::ReapplyKeepAlive(Connection* c) {
  if (c->keepAliveInterval_ == 0 || IsNil(c->socket_)) return;
  const UUID socket = c->socket_;
  const int interval = c->keepAliveInterval_;
  const int timeout = c->keepAliveTimeout_;
  // Monitor let go: only the copied values are used; callers read the
  // connection afresh after it.
  MonitorUnlockGuard open(monitor_.get());
  inner_->SetKeepAlive(socket, interval, timeout);
}

int TransportAdapter::HandleConnect(Connection* c, const UUID& peerId, const UUID& peerInstance, bool isReconnect) {
  MonitorGuard hold(monitor_.get());
  RefPtr<Connection> keep(c, true);
  LOG_SPEW(1, "connection %s ip %x port %d got onconnect %s isReconnect? %d", c->id_.ToString().c_str(),
           c->peerIpv4_, c->peerPort_, peerId.ToString().c_str(), isReconnect ? 1 : 0);
  if (IsNil(peerId)) {
    c->connected_ = false;  // the peer is closing
    return 0;
  }
  if (peerInstance == c->instance_) {
    c->connected_ = true;  // the peer echoed ours
    return 0;
  }
  RefPtr<Connection> found = FindById(peerId);
  // The connection UUID travels in clear: knowing it must not be enough to
  // take a connection (and its callbacks) over from another address. Such a
  // record is refused below like any claim on a connection already held.
  const bool sameAddress = found && found->peerIpv4_ == c->peerIpv4_;
  // A take-over sends the whole unacknowledged queue again, like a fresh
  // connect record: it counts against the same bound.
  if (isReconnect && found && found.Get() != c && sameAddress && found->CountTakeOver()) {
    // The socket this record came on replaces the found connection's. Its
    // layers first drop whatever they held for the old socket, even when
    // it has not noticed the loss yet.
    found->LayersDisconnect();
    const UUID taken = c->socket_;
    SetSocket(c, found->socket_);
    SetSocket(found.Get(), taken);
    std::swap(c->writer_, found->writer_);
    // Each queue counts on the account of the connection it now writes for.
    c->SetWriter(c->writer_);
    found->SetWriter(found->writer_);
    ++found->generation_;
    ++c->generation_;
    monitor_->NotifyAll();
    found->connected_ = true;
    found->instance_ = peerInstance;
    const int result = found->LayersConnect(found->id_, found->instance_, true);
    if (found->reconnecting_) {
      FinishReconnecting(found.Get());
    } else {
      ReapplyKeepAlive(found.Get());
      DrainOutbox(found.Get());
    }
    // The temporary connection goes without an event; a socket it now holds
    // is the found connection's old one. The name it was announced under
    // now names the found connection, which holds its socket: its
    // disconnect reaches that name too.
    c->connected_ = false;
    const UUID old = c->socket_;
    SetSocket(c, UUID());
    c->writer_.Reset();
    RemoveConnection(c);
    if (Listed(found.Get())) Adopt(found.Get(), c->firstId_);
    if (!IsNil(old)) CloseSocket(old);
    return result;
  }
  if (isReconnect && !found) {
    LOG_SEVERE("reconnect for unknown connection %s refused", peerId.ToString().c_str());
    c->connected_ = false;
    CloseConnection(c->id_);
    return Result_Fail;
  }
  // Two connections under one UUID would send each other's messages to the
  // wrong peer. Users may have registered under every name the connection
  // carried, so its disconnect must reach them all; a peer renaming without
  // end is refused the same way.
  const bool renamed = c->id_ != peerId;
  // A name another connection carried before names that one still.
  auto holder = names_.find(peerId);
  const bool heldElsewhere = holder != names_.end() && holder->second != c;
  if ((found && found.Get() != c) || heldElsewhere || (renamed && c->formerIds_.size() >= kMaxFormerIds) ||
      c->introductions_ >= kMaxIntroductions) {
    LOG_SEVERE("connection %s already held; new socket %s closed", peerId.ToString().c_str(),
               c->socket_.ToString().c_str());
    c->connected_ = false;
    c->writer_.Reset();
    if (!IsNil(c->socket_)) CloseSocket(c->socket_);
    return Result_Fail;
  }
  if (renamed) c->formerIds_.push_back(c->id_);
  ++c->introductions_;
  SetId(c, peerId);
  c->instance_ = peerInstance;
  c->connected_ = true;
  const int result = c->LayersConnect(c->id_, c->instance_, false);
  DrainOutbox(c);
  return result;
}

int TransportAdapter::SetMode(int mode) {
  MonitorGuard hold(monitor_.get());
  mode_ = mode;
  std::vector<RefPtr<Connection>> copy;
  for (const auto& [arrival, c] : connections_) copy.push_back(c);
  for (const auto& c : copy) {
    if (c->mode_ == mode) continue;
    c->mode_ = mode;
    c->LayersConnect(c->id_, c->instance_, false);
  }
  return 0;
}

int TransportAdapter::NotifyUsers(const std::function<int(ITransport::ITransportNotify*)>& call) {
  std::vector<RefPtr<ITransport::ITransportNotify>> users;
  for (ITransport::ITransportNotify* user : notify_) {
    if (user->TryAddRef() > 0) users.emplace_back(user, false);
  }
  int result = 0;
  // Monitor let go: users are held by the references taken above, so one
  // removed meanwhile is still called once; callers read connection state
  // afresh after it.
  MonitorUnlockGuard open(monitor_.get());
  for (const auto& user : users) result |= call(user.Get());
  return result;
}

int TransportAdapter::RaiseEvent(const UUID& connectionId, int event) {
  const UUID id = connectionId;
  return NotifyUsers([&](ITransport::ITransportNotify* user) { return user->OnEvent(id, event); });
}

int TransportAdapter::RaiseDisconnected(Connection* c) {
  RefPtr<Connection> keep(c, true);
  std::vector<UUID> names(c->adoptedIds_.begin(), c->adoptedIds_.end());
  names.insert(names.end(), c->formerIds_.begin(), c->formerIds_.end());
  names.push_back(c->id_);
  int result = 0;
  for (const UUID& name : names) result |= RaiseEvent(name, TransportEvent_Disconnected);
  return result;
}

int TransportAdapter::OnEvent(const UUID& socket, int event) {
  MonitorGuard hold(monitor_.get());
  if (event == TransportEvent_Connected) {
    RefPtr<Connection> c;
    const int result = AddConnection(0, 0, socket, &c);
    if (result < 0) return result;
    const int raised = RaiseEvent(c->id_, TransportEvent_Connected);
    ShedWaiting();
    return raised;
  }
  if (event != TransportEvent_Disconnected) return Result_InvalidArgument;
  RefPtr<Connection> c = FindBySocket(socket);
  if (!c) return Result_InvalidArgument;
  if (Reconnect(Result_Fail, c.Get(), socket, false) >= 0) return 0;
  // The socket is gone already: nothing to close.
  if (c->socket_ == socket) c->DetachSocket();
  CloseForGood(c.Get(), false);
  return 0;
}

int TransportAdapter::PreOnDataReady(const UUID& socket, UUID* messageType, IDataStream** data,
                                     PostReceiveTask** task) {
  if (!messageType || !data || !*data || !task) return Result_InvalidPointer;
  MonitorGuard hold(monitor_.get());
  // Held throughout: a connect record may remove this connection inside its
  // own stack's Receive.
  RefPtr<Connection> c = FindBySocket(socket);
  if (!c) return Result_InvalidArgument;
  const int mode = *messageType == LayeredMessageType() ? 1 : *messageType == FlowControlledMessageType() ? 2 : 0;
  if (mode != 0) {
    CountLine(&c->prereads_, "prereads from", c.Get());
    c->mode_ = mode;
    PostReceiveTask* made = nullptr;
    const int result = c->Top(mode)->Receive(data, &made);
    // An acknowledgement may have opened the window.
    if (!c->outbox_.empty()) DrainOutbox(c.Get());
    c->CountHeld();
    *task = made;
    if (result < 0 || !*data) return result;
    uint8_t zero = 1;
    if (RemainingBytes(*data) < kAdapterHeaderSize || (*data)->ReadUInt8(&zero) < 0 || zero != 0) {
      return Result_Fail;
    }
    messageType->Deserialize(*data);
  }
  deliveries_[socket].push_back(c);
  return 0;
}

int TransportAdapter::OnDataReady(const UUID& socket, const UUID& messageType, IDataStream* data) {
  if (!data) return Result_InvalidPointer;
  MonitorGuard hold(monitor_.get());
  RefPtr<Connection> c;
  auto it = deliveries_.find(socket);
  if (it != deliveries_.end()) {
    c = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) deliveries_.erase(it);
  }
  if (!c) c = FindBySocket(socket);
  if (!c) return Result_InvalidArgument;
  CountLine(&c->reads_, "reads from", c.Get());
  const UUID id = c->id_;
  uint32_t position = 0;
  uint32_t size = 0;
  data->GetPosition(&position);
  data->GetSize(&size);
  DeliveryScope delivering;
  return NotifyUsers([&](ITransport::ITransportNotify* user) {
    RefPtr<IDataStream> view;
    const int result = CreateSubStream(data, position, size, view.Receive());
    if (result < 0) return result;
    return user->OnDataReady(id, messageType, view.Get());
  });
}

void TransportAdapter::TimerCallback() {
  if (TryAddRef() <= 0) return;  // being destroyed
  {
    MonitorGuard hold(monitor_.get());
    const int64_t tickStart = clock_->MonotonicMs();
    // Closes started inside a user's call reach the users now.
    AnnounceGone();
    if (shed_ != 0 && tickStart - shedSince_ >= kShedSummaryMs) LogSheds(tickStart);
    std::vector<RefPtr<Connection>> copy;
    copy.reserve(connections_.size());
    for (const auto& [arrival, c] : connections_) copy.push_back(c);
    for (const auto& c : copy) {
      if (!Listed(c.Get())) continue;
      if (c->account_->TakeShed()) {
        // Over the process's budget: the connection goes, with what its
        // layers hold.
        LOG_SEVERE("connection %s closed: it held the most of the process's unfinished messages",
                   c->id_.ToString().c_str());
        CloseForGood(c.Get(), false);
        continue;
      }
      if (c->closeDue_) {
        CloseForGood(c.Get(), false);
        continue;
      }
      if (!c->outbox_.empty()) DrainOutbox(c.Get());
      if (!c->reconnecting_ || !Listed(c.Get())) continue;
      if (clock_->MonotonicMs() - c->reconnectStart_ > kGiveUpMs && IsNil(c->socket_)) {
        FinishReconnecting(c.Get());
        CloseForGood(c.Get(), false);
        continue;
      }
      // Accepted connections wait for their peer to come back.
      if (!c->Dials() || tickStart < c->nextAttempt_) continue;
      LOG_SEVERE("try reconnect connection %s ip %x port %d", c->id_.ToString().c_str(), c->dialIpv4_, c->dialPort_);
      UUID socket;
      RefPtr<IWriter> writer;
      int result = 0;
      {
        // Monitor let go for the dial: afterwards the connection must still
        // be reconnecting, socketless and listed before the new socket is
        // taken, or the socket is closed.
        MonitorUnlockGuard open(monitor_.get());
        result = inner_->OpenConnection(c->dialIpv4_, c->dialPort_, &socket, kDialTimeoutMs);
        if (result >= 0) {
          result = inner_->CreateWriter(socket, writer.Receive());
          // A dial without a writer is useless; leave no connection behind.
          if (result < 0) inner_->CloseConnection(socket);
        }
      }
      if (result >= 0) {
        if (c->reconnecting_ && IsNil(c->socket_) && Listed(c.Get())) {
          // Both ends hold the new socket before the connect record goes out.
          SetSocket(c.Get(), socket);
          c->SetWriter(writer);
          ++c->generation_;
          if (c->LayersConnect(c->id_, c->instance_, true) < 0) {
            // Stays reconnecting: the next tick dials again.
            CloseSocket(c->DetachSocket());
          } else {
            FinishReconnecting(c.Get());
          }
        } else {
          CloseSocket(socket);  // closed or brought back while dialling
        }
      }
      c->reconnectDelay_ = std::min(2 * c->reconnectDelay_, kMaxDelayMs);
      c->nextAttempt_ = tickStart + c->reconnectDelay_;
    }
  }
  Release();
}

}  // namespace

int CreateTransportAdapter(uint32_t bindAddress, uint16_t port, ITransport* inner, ITransport** out,
                           HeldBytesBudget* budget) {
  if (!out) return Result_InvalidPointer;
  auto* fast = dynamic_cast<ITransportFastWrite*>(inner);
  if (!fast) return Result_InvalidArgument;
  HeldBytesBudget& counted = budget ? *budget : HeldBytesBudget::Process();
  RefPtr<TransportAdapter> adapter(new TransportAdapter(bindAddress, port, fast, counted), false);
  const int result = adapter->StartTimer();
  if (result < 0) return result;
  *out = adapter.Detach();
  return 0;
}

int CreateAdaptedTransport(uint32_t bindAddress, uint16_t port, ITransport** out) {
  return CRASH_LOG_GUARD("corvane::CreateAdaptedTransport", [&]() -> int {
    if (!out) return Result_InvalidPointer;
    RefPtr<ITransport> inner;
    int result = GetDefaultNetwork()->CreateInstance(bindAddress, port, inner.Receive());
    if (result < 0) return result;
    return CreateTransportAdapter(bindAddress, port, inner.Get(), out);
  });
}

}  // namespace corvane
