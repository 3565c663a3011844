/*
 * Implements a TCP message transport: a listening socket, an accept thread, a connection manager
 * that owns the open connections, and a notification thread that passes received data on to
 * receivers. Initialize builds its parts in a fixed order: the TLS context, then the listener
 * socket, then the manager, then the notifier, and last the accept thread. It sets initialised_
 * only after all of them exist. Every other operation goes through Acquire, which hands out
 * counted references under lock_ and forwards the call to the manager. Finalize clears
 * initialised_ first, detaches the parts under the lock, and shuts them down outside it. The
 * platform factories create instances in binary, text or raw mode.
 */
#include "NetworkTransportImpl.h"

#include <openssl/ssl.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "CrashLog.h"
#include "Locks.h"
#include "Logger.h"
#include "Network.h"
#include "Result.h"
#include "SocketLayer.h"
#include "SocketWrapper.h"
#include "StringUtils.h"
#include "TransportConnection.h"
#include "TransportConnectionManager.h"
#include "TransportDeferredRelease.h"
#include "TransportListener.h"

namespace corvane {

namespace sock = platform;

namespace {

// Pause for a pass that has nothing to accept, or that could not free a slot, so the listener
// thread does not spin.
constexpr uint32_t kIdleSleepMs = 100;
// Bounded wait for a queued peer; it runs under listenerLock_, so it also bounds how long
// SetEnabled, ChangeListenerPort and CloseListener wait for that lock.
constexpr int kAcceptWaitMs = 100;
// With kBindRetryPauseMs, a port change that never binds spends 6 × 500 = 3000 ms in pauses, with
// lock_ held the whole time.
constexpr int kChangePortBindAttempts = 6;
constexpr uint32_t kBindRetryPauseMs = 500;
constexpr uint32_t kConnectionTimerPeriod = 1000;
// How long the system holds back a silent peer of a listener whose peers
// speak first; it is accepted after that, and the receiver's own limits
// for silent connections take over.
constexpr int kAcceptWhenReadableSeconds = 1;

// Winsock's start-up count; nothing to start on this platform.
std::atomic<int> g_socketSubsystemUsers{0};

// "%d.%d.%d.%d" with every number inside int (a wider one is no number) and
// 0-255 as an unsigned value; trailing text ignored.
bool ParseDottedQuad(const std::string& name, uint32_t* address) {
  const char* p = name.c_str();
  uint32_t parts[4];
  // Reads exactly four numbers; for example "1.2.3" fails at the fourth, because the '\0' after
  // the 3 is not a '.'.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return false;
      ++p;
    }
    char* end = nullptr;
    // Base 10; when no digit follows, end stays at p and the part is refused.
    const long long value = std::strtoll(p, &end, 10);
    // An overflow saturates, so the range check also refuses it.
    if (end == p || value < INT_MIN || value > INT_MAX) return false;
    // Negatives pass the int check but wrap here: "-1" becomes 4294967295 and is refused, while
    // "255" passes.
    if (static_cast<uint32_t>(static_cast<int>(value)) > 255) return false;
    parts[i] = static_cast<uint32_t>(value);
    p = end;
  }
  *address = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  return true;
}

}  // namespace

// Returns 0 and stores the socket in *out; -1, -2 and -3 mean that socket creation, bind or listen
// failed, and then *out is left untouched. Initialize passes one bind attempt, ChangeListenerPort
// passes kChangePortBindAttempts.
int OpenListeningSocket(uint32_t bindAddress, uint16_t port, int bindAttempts, bool peersSpeakFirst, int* out) {
  const int s = sock::CreateTcpSocket();
  if (s < 0) {
    LOG_SEVERE("Failed to create valid socket (%d). Socket error %d", -1, sock::LastSocketError());
    return -1;
  }
  // A restart must not fail over connections left in TIME_WAIT.
  sock::SetReuseAddress(s, true);
  int bound = -1;
  // When bindAttempts is 0 or less the loop never runs, bound stays -1, and the call fails with
  // -2.
  for (int attempt = 0; attempt < bindAttempts; ++attempt) {
    bound = sock::Bind(s, bindAddress, port);
    if (bound == 0) break;
    // A move to a busy port pauses after every failed attempt, the last
    // one included; a first opening tries once and does not pause.
    if (bindAttempts > 1) GetDefaultScheduler()->Sleep(kBindRetryPauseMs);
  }
  // Only the latest attempt's error is logged; the socket is closed so that a failure leaks
  // nothing.
  if (bound != 0) {
    const int error = sock::LastSocketError();
    if (bindAttempts == 1) {
      LOG_SEVERE("Failed to bind socket. Params: %d, %d, %d. Socket error %d", s, 2,
                 static_cast<int>(sock::HostToNetwork16(port)), error);
    } else {
      LOG_SEVERE("Failed to bind socket. Error %d", error);
    }
    sock::CloseSocket(s);
    return -2;
  }
  // Same cleanup as a failed bind, with a distinct code so that callers can tell the two apart.
  if (sock::Listen(s) != 0) {
    LOG_SEVERE("Unable to listen on socket. Socket error %d", sock::LastSocketError());
    sock::CloseSocket(s);
    return -3;
  }
  // A peer that resets between the wait and accept must not block the
  // accepting thread.
  sock::SetNonBlocking(s, true);
  // Handed over before its bytes come, a peer that speaks first would only
  // make its server wait again until they do: a second wake-up for every
  // short request, which under load is the larger part of its cost.
  if (peersSpeakFirst) sock::SetAcceptWhenReadable(s, kAcceptWhenReadableSeconds);
  *out = s;
  return 0;
}

// Counts Connection objects in the whole process, not only this transport's.
int NetworkTransportImpl::LiveConnectionCount() { return Connection::LiveCount(); }

// Copies the settings when given; otherwise settings_ stays default-constructed, so Initialize's
// certificate check and InitializeSSL depend on that default enabled flag. No socket, thread or
// context exists until Initialize.
NetworkTransportImpl::NetworkTransportImpl(uint32_t bindAddress, uint16_t port, TransportMode mode,
                                           const EncryptionStruct* settings)
    : bindAddress_(bindAddress),
      port_(port),
      mode_(mode),
      lock_(GetDefaultScheduler()->CreateMutex()),
      listenerLock_(GetDefaultScheduler()->CreateFastMutex()),
      contextLock_(GetDefaultScheduler()->CreateFastMutex()),
      connectionTimer_("Connection TImer", kConnectionTimerPeriod, 0, false, true) {
  if (settings) settings_ = *settings;
}

// Finalize reports NotInitialized when the transport never started or already finished, and Stop
// still runs after it, so destruction works in any state.
NetworkTransportImpl::~NetworkTransportImpl() {
  CRASH_LOG_GUARD_NOTHROW("corvane::NetworkTransportImpl::~NetworkTransportImpl", [&] {
    Finalize();
    Stop();
  });
}

// On false, no output is written. The caller owns the counted references, and one SSL_CTX
// reference when the context is non-null.
bool NetworkTransportImpl::Acquire(RefPtr<ConnectionManager>* manager, RefPtr<NotificationThread>* notifier,
                                   SSL_CTX** context) {
  ScopedLock lock(lock_.get());
  if (!initialised_.load()) return false;
  if (manager) *manager = manager_.Get();
  if (notifier) *notifier = notifier_.Get();
  if (context) {
    ScopedLock contextLock(contextLock_.get());
    *context = context_ && SSL_CTX_up_ref(context_.get()) == 1 ? context_.get() : nullptr;
  }
  return true;
}

// Logs at severe level and returns Result_NotInitialized for use as an operation's result.
int NetworkTransportImpl::NotInitialized() {
  LOG_RECORD(record, Log_Severe, 0);
  return record.ReturnResult(Result_NotInitialized, "Transport object is not initialized.");
}

// Without a notifier, before Initialize or after Finalize, this returns Ok and stores no hook.
int NetworkTransportImpl::SetDataHook(IDataHook* hook) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::SetDataHook", [&]() -> int {
    ScopedLock lock(lock_.get());
    return notifier_ ? notifier_->SetDataHook(hook) : static_cast<int>(Result_Ok);
  });
}

int NetworkTransportImpl::MakeListener(uint16_t port, int bindAttempts, int* out) {
  // Without a handshake of ours the peer speaks first.
  return OpenListeningSocket(bindAddress_, port, bindAttempts, !mode_.handshake, out);
}

// Stores -1 before closing, so ThreadFunc's checks see no listener. The listener lock makes any
// pass that is mid-wait finish before the socket goes.
void NetworkTransportImpl::CloseListener() {
  ScopedLock lock(listenerLock_.get());
  sock::CloseSocket(listenSocket_.exchange(-1));
}

// Runs with lock_ held and undoes Initialize's steps in reverse. Every call site follows the
// increment of g_socketSubsystemUsers, so the decrement here balances it.
void NetworkTransportImpl::RollBack() {
  CloseListener();
  if (manager_) {
    manager_->Shutdown();
    manager_.Reset();
  }
  // The notifier is handed to ReleaseDeferred instead of being released here.
  if (notifier_) ReleaseDeferred(notifier_.Detach());
  ScopedLock contextLock(contextLock_.get());
  context_.reset();
  g_socketSubsystemUsers.fetch_sub(1);
}

// A second call returns AlreadyInitialized. The certificate check applies only when a port is set
// and TLS is enabled. The context is created even without a port, because OpenConnection passes it
// to outgoing connections.
int NetworkTransportImpl::Initialize(bool asyncNotify, bool enabled) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::Initialize", [&]() -> int {
    ScopedLock lock(lock_.get());
    if (initialised_.load()) return Result_AlreadyInitialized;
    acceptEnabled_.store(enabled);
    const uint16_t port = port_.load();
    if (port != 0 && settings_.enabled && (settings_.certificate.empty() || settings_.privateKey.empty())) {
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(Result_Fail, "We must have valid certificate and private key parameters");
    }
    asyncNotify_ = asyncNotify;
    TlsContext::InitializeLibrary();
    {
      ScopedLock contextLock(contextLock_.get());
      context_ = TlsContext::CreateContext();
    }
    if (!context_) {
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(Result_Fail, "Unable to create SSL context");
    }
    // A certificate that will not load is logged and leaves TLS accepts to
    // fail later; it does not stop the transport.
    if (port != 0 && settings_.enabled) TlsContext::InitializeSSL(context_.get(), settings_);
    // Counted only from here on, so the two early failures above need no RollBack.
    g_socketSubsystemUsers.fetch_add(1);
    sock::IgnoreBrokenPipeSignal();
    // Port 0: no listening socket and no accept thread; the transport only opens outgoing
    // connections.
    if (port != 0) {
      int s = -1;
      if (MakeListener(port, 1, &s) != 0) {
        RollBack();
        return Result_Fail;
      }
      listenSocket_.store(s);
    }
    // Receives purge times set by SetIdlePurgeTimes before Initialize, or the defaults.
    manager_.Attach(new ConnectionManager());
    manager_->SetIdlePurgeTimes(purgePeriodMs_.load(), purgeIdleMs_.load());
    int result = manager_->Initialize();
    if (Failed(result)) {
      RollBack();
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(result, "Failed to initialize connection manager");
    }
    notifier_.Attach(new NotificationThread(asyncNotify));
    result = notifier_->Initialize();
    if (Failed(result)) {
      RollBack();
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(result, "Failed to initialize notification thread");
    }
    // listenerStarted_ tells Finalize whether the accept thread must be stopped.
    if (port != 0) {
      SetName("xport-listen");
      Start(kInfinite);
      listenerStarted_ = true;
    }
    // Set last, so Acquire refuses every operation until each part exists.
    initialised_.store(true);
    return static_cast<int>(Result_Ok);
  });
}

// The exchange makes concurrent Acquire calls fail at once, and makes a second Finalize return
// NotInitialized.
int NetworkTransportImpl::Finalize() {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::Finalize", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    RefPtr<NotificationThread> notifier;
    SslContextPtr context;
    {
      ScopedLock lock(lock_.get());
      if (!initialised_.exchange(false)) {
        LOG_SPEW(3, "Transport object is not initialized.");
        return Result_NotInitialized;
      }
      // The accept thread stops before the manager is moved out, because ThreadFunc uses a raw
      // manager pointer for its whole pass.
      if (listenerStarted_) {
        Stop();
        listenerStarted_ = false;
      }
      CloseListener();
      manager = std::move(manager_);
      notifier = std::move(notifier_);
      ScopedLock contextLock(contextLock_.get());
      context = std::move(context_);
      // Matches the increment in Initialize; RollBack and Finalize never both run for one
      // Initialize.
      g_socketSubsystemUsers.fetch_sub(1);
    }
    // Outside the lock: receivers hear the Disconnected events here and may
    // call back into the transport.
    manager->Shutdown();
    // Drops only this reference; operations that acquired the manager earlier keep it alive until
    // they return.
    manager.Reset();
    // Receivers are removed before the notifier is discarded, and its last reference here goes to
    // ReleaseDeferred.
    notifier->RemoveAllNotify();
    notifier->Discard();
    ReleaseDeferred(notifier.Detach());
    return static_cast<int>(Result_Ok);
  });
}

// Takes lock_ before listenerLock_, following the documented order.
int NetworkTransportImpl::SetEnabled(bool enabled) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::SetEnabled", [&]() -> int {
    ScopedLock lock(lock_.get());
    if (!initialised_.load()) return Result_NotInitialized;
    // Under the listener's lock, which a pass holds from its own look at the
    // gate to its accept: once this returns no pass accepts on the old state.
    ScopedLock listenerLock(listenerLock_.get());
    acceptEnabled_.store(enabled);
    return Result_Ok;
  });
}

// Refused with Fail when the settings had TLS off. Only ThreadFunc reads tlsForAccepted_, so it
// affects connections accepted afterwards; outgoing connections get the context regardless.
int NetworkTransportImpl::SetEncryptionEnabled(bool enabled) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::SetEncryptionEnabled", [&]() -> int {
    ScopedLock lock(lock_.get());
    if (!initialised_.load()) return Result_NotInitialized;
    if (!settings_.enabled) return Result_Fail;
    tlsForAccepted_.store(enabled);
    return Result_Ok;
  });
}

// The new context is built and configured before any lock is taken; a failure leaves both
// settings_ and context_ as they were. Connections that up-referenced the old context keep it
// until they release it.
int NetworkTransportImpl::UpdateEncryptionStruct(const EncryptionStruct& settings) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::UpdateEncryptionStruct", [&]() -> int {
    if (!initialised_.load()) return NotInitialized();
    // A fresh context: connections may be making sessions from the live one.
    SslContextPtr fresh = TlsContext::CreateContext();
    const int result = TlsContext::InitializeSSL(fresh.get(), settings);
    if (Failed(result)) return result;
    ScopedLock lock(lock_.get());
    settings_ = settings;
    ScopedLock contextLock(contextLock_.get());
    // settings_ is replaced even when no context exists, but a context is installed only where one
    // already existed.
    if (context_) context_ = std::move(fresh);
    return result;
  });
}

// Closes the socket but keeps port_; the listener then idles, and ChangeListenerPort can open a
// new socket.
int NetworkTransportImpl::ReleaseListenerPort() {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::ReleaseListenerPort", [&]() -> int {
    ScopedLock lock(lock_.get());
    if (!initialised_.load()) return Result_NotInitialized;
    CloseListener();
    return Result_Ok;
  });
}

// Port 0 returns Ok and changes nothing. The new socket is bound before the old one closes, so a
// failed bind leaves the current listener in place.
int NetworkTransportImpl::ChangeListenerPort(uint16_t port) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::ChangeListenerPort", [&]() -> int {
    ScopedLock lock(lock_.get());
    if (!initialised_.load()) return Result_NotInitialized;
    if (port == 0) return Result_Ok;
    int s = -1;
    if (MakeListener(port, kChangePortBindAttempts, &s) != 0) return Result_Fail;
    ScopedLock listenerLock(listenerLock_.get());
    port_.store(port);
    // The swap happens under listenerLock_, so no accept pass runs on the old socket while it is
    // closed.
    sock::CloseSocket(listenSocket_.exchange(s));
    return Result_Ok;
  });
}

// Holds its own notifier reference, so a racing Finalize cannot free the notifier during the call.
int NetworkTransportImpl::AddNotify(ITransportNotify* receiver) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::AddNotify", [&]() -> int {
    RefPtr<NotificationThread> notifier;
    if (!Acquire(nullptr, &notifier)) return NotInitialized();
    return notifier->AddNotify(receiver);
  });
}

// Unlike AddNotify, this returns Ok even when uninitialised, so removing a receiver during
// teardown is not an error.
int NetworkTransportImpl::RemoveNotify(ITransportNotify* receiver) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::RemoveNotify", [&]() -> int {
    RefPtr<NotificationThread> notifier;
    {
      ScopedLock lock(lock_.get());
      notifier = notifier_.Get();
    }
    if (notifier) notifier->RemoveNotify(receiver);
    return Result_Ok;
  });
}

// Stored under lock_; accepted whether or not the transport is initialised.
int NetworkTransportImpl::SetConnectionOptions(int32_t first, int32_t second) {
  ScopedLock lock(lock_.get());
  connectionOptions_[0] = first;
  connectionOptions_[1] = second;
  return Result_Ok;
}

// Atomic and lock-free; a null chooser makes FreeSlot fall back to the manager's own choice.
int NetworkTransportImpl::SetSlotChooser(IChooser* chooser) {
  slotChooser_.store(chooser);
  return Result_Ok;
}

// Stored first so that a later Initialize picks the values up; forwarded at once when already
// initialised.
void NetworkTransportImpl::SetIdlePurgeTimes(uint32_t periodMs, uint32_t idleMs) {
  purgePeriodMs_.store(periodMs);
  purgeIdleMs_.store(idleMs);
  RefPtr<ConnectionManager> manager;
  if (Acquire(&manager)) manager->SetIdlePurgeTimes(periodMs, idleMs);
}

// The chooser, when set, picks the victim, otherwise the manager does; succeeds only when a victim
// was named and actually closed.
bool NetworkTransportImpl::FreeSlot(ConnectionManager* manager) {
  UUID victim;
  IChooser* chooser = slotChooser_.load();
  const bool chosen = chooser ? chooser->ChooseConnectionToClose(&victim) : manager->ConnectionToFreeSlot(&victim);
  return chosen && manager->CloseToFreeSlot(victim);
}

// Always returns true, so the thread keeps running passes until stopped. Each pass accepts at most
// one peer.
bool NetworkTransportImpl::ThreadFunc() {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::ThreadFunc", [&] {
    // Finalize stops this thread before it lets go of the manager and the
    // notification thread, so both stay valid for the whole pass.
    ConnectionManager* manager = manager_.Get();
    // Runs on every pass, idle ones included; this is how a listening transport keeps the idle
    // purge on schedule.
    if (manager) manager->WakeIfDue();
    // Unlocked first check, so an idle listener never contends for listenerLock_.
    if (!acceptEnabled_.load() || port_.load() == 0 || listenSocket_.load() == -1 || !manager) {
      GetDefaultScheduler()->Sleep(kIdleSleepMs);
      return true;
    }
    // Counted before the lock is taken; a connection closing meanwhile only delays the accept by
    // one pass.
    const bool full = manager->ListenerCount() >= MAX_CONNECTION_COUNT;
    ScopedLock lock(listenerLock_.get());
    const int listener = listenSocket_.load();
    // Checked again under the lock, because CloseListener or SetEnabled may have run since the
    // check above.
    if (listener == -1 || !acceptEnabled_.load()) return true;
    // While clients keep coming one is usually queued already: it is taken
    // without a wait first. Accepted sockets stay blocking.
    int s = full ? -1 : sock::Accept(listener, nullptr, false);
    if (s < 0) {
      // Negative means a failure, 0 means the timeout elapsed, and positive means a peer is
      // queued.
      const int ready = sock::WaitReadable(listener, kAcceptWaitMs);
      if (ready < 0) {
        LOG_SEVERE("Failure on listener socket: %d", sock::LastSocketError());
        return true;
      }
      if (ready == 0) return true;
      // The gate may have closed during the wait: the peer stays queued.
      if (!acceptEnabled_.load()) return true;
      // A peer waits and every slot is held: one connection makes room, or
      // the peer stays queued.
      if (full && !FreeSlot(manager)) {
        // No slot was freed; the pause keeps a full server from retrying the chooser in a tight
        // loop.
        GetDefaultScheduler()->Sleep(kIdleSleepMs);
        return true;
      }
      s = sock::Accept(listener, nullptr, false);
    }
    // Timed from the accept attempt until the connection starts receiving.
    connectionTimer_.Start();
    // The non-blocking listener returns would-block or ECONNABORTED when the peer left; only other
    // errors are logged.
    if (s < 0) {
      const int error = sock::LastSocketError();
      // The peer went between the wait and accept: no event.
      if (!sock::IsWouldBlock(error) && error != ECONNABORTED) {
        LOG_SEVERE("Invalid socket returned on accept call. Error: %d", error);
      }
      return true;
    }
    LOG_SPEW(1, "Socket accepted on port %d", static_cast<int>(port_.load()));
    // Disables Nagle's algorithm so that short frames go out without delay.
    sock::SetNoDelay(s, true);
    RefPtr<Connection> connection;
    // The local reference is dropped when the pass ends; whatever keeps the connection alive
    // afterwards comes from its own Initialize or StartReceiving.
    connection.Attach(new Connection(manager, notifier_.Get(), mode_));
    // Read after the accept, so a switch made while this pass waited holds.
    const bool tls = tlsForAccepted_.load();
    SslContextPtr context;
    if (tls) {
      ScopedLock contextLock(contextLock_.get());
      // The local holder owns this reference and releases it when the pass ends; with TLS off the
      // connection gets a null context.
      if (context_ && SSL_CTX_up_ref(context_.get()) == 1) context.reset(context_.get());
    }
    const int result = connection->Initialize(s, context.get(), tls);
    if (Succeeded(result)) {
      LOG_SPEW(1, "Connection Created - Connection ID - %s", connection->Id().ToString().c_str());
      connection->StartReceiving(false);
    }
    connectionTimer_.End();
    return true;
  });
}

// Outgoing connections always use binary mode, whatever mode_ the transport has.
int NetworkTransportImpl::OpenConnection(uint32_t ipv4, uint16_t port, UUID* connectionId, int timeoutMs) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::OpenConnection", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    RefPtr<NotificationThread> notifier;
    SSL_CTX* context = nullptr;
    if (!Acquire(&manager, &notifier, &context)) return NotInitialized();
    // Held for the set-up: UpdateEncryptionStruct may swap the context.
    SslContextPtr heldContext(context);
    // Checked after Acquire, so heldContext already owns the context reference and releases it on
    // this return.
    if (!connectionId) return Result_InvalidPointer;
    RefPtr<Connection> connection;
    connection.Attach(new Connection(manager.Get(), notifier.Get(), kBinaryTransportMode));
    // The cast makes a negative timeout huge: -1 becomes 4294967295 ms.
    int result = connection->Initialize(ipv4, port, static_cast<uint32_t>(timeoutMs), context);
    // Released as soon as set-up ends, success or failure.
    heldContext.reset();
    if (Failed(result)) {
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(result, "Unable to initialize new connection. ip: %s port: %d, timeout: %d",
                                 FormatIPv4(ipv4).c_str(), static_cast<int>(port), timeoutMs);
    }
    // Registered before its thread runs, so a connection that dies at once
    // is removed after it was added, never before.
    result = manager->AddConnection(connection.Get());
    if (Failed(result)) {
      // Closed here because the manager never took the connection.
      connection->CloseSocket(true);
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(result, "Unable to add connection to connection manager.");
    }
    result = connection->StartReceiving(true);
    // On failure the connection stays registered and *connectionId is not written.
    if (Failed(result)) return result;
    *connectionId = connection->Id();
    return static_cast<int>(Result_Ok);
  });
}

int NetworkTransportImpl::CloseConnection(const UUID& connectionId) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::CloseConnection", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    // Result codes come from the manager unchanged.
    return manager->DeleteConnection(connectionId);
  });
}

int NetworkTransportImpl::CloseAllConnections() {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::CloseAllConnections", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    // Forwards to the manager, which closes every connection it holds.
    return manager->DeleteAllConnections();
  });
}

// The port is optional. *ipv4 is written even on failure, with the manager's value or 0, while
// *port is written only on success.
int NetworkTransportImpl::GetPeerIpv4(const UUID& connectionId, uint32_t* ipv4, uint16_t* port) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::GetPeerIpv4", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    if (!ipv4) return Result_InvalidPointer;
    uint32_t address = 0;
    uint16_t peerPort = 0;
    const int result = manager->GetPeerIpv4(connectionId, &address, &peerPort);
    *ipv4 = address;
    if (Succeeded(result) && port) *port = peerPort;
    return result;
  });
}

int NetworkTransportImpl::GetLocalIpv4(const UUID& connectionId, uint32_t* ipv4) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::GetLocalIpv4", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    if (!ipv4) return Result_InvalidPointer;
    // Failures are logged here at severe level as well as returned.
    const int result = manager->GetLocalIpv4(connectionId, ipv4);
    if (Failed(result)) {
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(result, "Unable to get local ipv4.");
    }
    return result;
  });
}

int NetworkTransportImpl::ConnectionReadyForWrite(const UUID& connectionId, bool* ready) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::ConnectionReadyForWrite", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    if (!ready) return Result_InvalidPointer;
    *ready = manager->ConnectionReadyForWrite(connectionId);
    return Result_Ok;
  });
}

int NetworkTransportImpl::Write(const UUID& connectionId, const UUID& messageType, IDataStream* body) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::Write", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    // The null body is checked after Acquire, whose references are released on return.
    if (!body) return Result_InvalidPointer;
    return manager->Write(connectionId, messageType, body);
  });
}

int NetworkTransportImpl::WriteText(const UUID& connectionId, IDataStream* text) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::WriteText", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    if (!text) return Result_InvalidPointer;
    return manager->WriteText(connectionId, text);
  });
}

int NetworkTransportImpl::WriteTextSynchronous(const UUID& connectionId, IDataStream* text) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::WriteTextSynchronous", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    if (!text) return Result_InvalidPointer;
    return manager->WriteTextSynchronous(connectionId, text);
  });
}

// Negative interval or timeout values wrap when cast to unsigned.
int NetworkTransportImpl::SetKeepAlive(const UUID& connectionId, int intervalMs, int timeoutMs) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::SetKeepAlive", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    const int result =
        manager->SetKeepAlive(connectionId, static_cast<uint32_t>(intervalMs), static_cast<uint32_t>(timeoutMs));
    if (Failed(result)) {
      LOG_RECORD(record, Log_Severe, 0);
      return record.ReturnResult(result, "Unable to set keep alive on connection.");
    }
    return result;
  });
}

int NetworkTransportImpl::SetConnectionSocketDscp(const UUID& connectionId, int dscp) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::SetConnectionSocketDscp", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    // Negative DSCP values wrap when cast to unsigned.
    return manager->SetConnectionSocketDscp(connectionId, static_cast<uint32_t>(dscp));
  });
}

int NetworkTransportImpl::CreateWriter(const UUID& connectionId, IWriter** writer) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::CreateWriter", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    if (!writer) return Result_InvalidPointer;
    return manager->CreateWriter(connectionId, writer);
  });
}

// Checks only the flag, without lock_; the stream does not depend on the manager.
int NetworkTransportImpl::CreateDataStream(IDataStream** stream) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::CreateDataStream", [&]() -> int {
    if (!initialised_.load()) return NotInitialized();
    if (!stream) return Result_InvalidPointer;
    return corvane::CreateDataStream(stream);
  });
}

// Nothing to bracket; only the transport's state is reported. Read without
// the transport lock: the RPC layer brackets every write with these.
int NetworkTransportImpl::BeginWrite() {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::BeginWrite", [&]() -> int {
    // Both methods answer only whether the transport is initialised.
    return initialised_.load() ? static_cast<int>(Result_Ok) : NotInitialized();
  });
}

int NetworkTransportImpl::EndWrite() {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::EndWrite", [&]() -> int {
    return initialised_.load() ? static_cast<int>(Result_Ok) : NotInitialized();
  });
}

int NetworkTransportImpl::SetIdleConnectionPurgeEnabled(bool enabled) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::SetIdleConnectionPurgeEnabled", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    // Toggles the purge without changing its period or idle time.
    manager->SetIdlePurgeEnabled(enabled);
    return Result_Ok;
  });
}

int NetworkTransportImpl::GetStatistics(int* connectionCount) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::GetStatistics", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    if (!Acquire(&manager)) return NotInitialized();
    if (!connectionCount) return Result_InvalidPointer;
    *connectionCount = manager->ConnectionCount();
    return Result_Ok;
  });
}

int NetworkTransportImpl::SetWriteTimeout(int timeoutMs) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::SetWriteTimeout", [&]() -> int {
    RefPtr<ConnectionManager> manager;
    // Zero and an uninitialised transport both return InvalidArgument. A negative value wraps when
    // cast, and the result is stored atomically in the manager.
    if (timeoutMs == 0 || !Acquire(&manager)) return Result_InvalidArgument;
    manager->WriteTimeout()->store(static_cast<uint32_t>(timeoutMs));
    return Result_Ok;
  });
}

int NetworkTransportImpl::GetHostByName(const std::string& name, uint32_t* ipv4) {
  return CRASH_LOG_GUARD("corvane::NetworkTransportImpl::GetHostByName", [&]() -> int {
    if (!ipv4) return Result_InvalidPointer;
    *ipv4 = 0;
    if (ParseDottedQuad(name, ipv4)) return Result_Ok;
    RefPtr<ISocket> socket;
    // A UDP socket serves only as the resolver; when it cannot be created the result is Fail and
    // *ipv4 stays 0.
    CreateSocket(socket.Receive(), SocketFamily_IPv4, SocketType_Datagram, SocketProtocol_Udp);
    const int result = socket ? socket->GetHostIpv4(name, ipv4) : static_cast<int>(Result_Fail);
    LOG_SPEW(1, "Trying to get host ip from host name (\"%s\") via native socket and got \"%s\"", name.c_str(),
             FormatIPv4(*ipv4).c_str());
    return result;
  });
}

namespace platform {

namespace {

// Only the output pointer is checked; the mode comes from whichever public factory called this.
int Create(uint32_t bindAddress, uint16_t port, TransportMode mode, const EncryptionStruct* settings,
           ITransport** out) {
  if (!out) return Result_InvalidPointer;
  *out = new NetworkTransportImpl(bindAddress, port, mode, settings);
  return Result_Ok;
}

}  // namespace

// Binary mode with caller-supplied TLS settings, which may be null.
int CreateInstance(uint32_t bindAddress, uint16_t port, EncryptionStruct* settings, ITransport** out) {
  return CRASH_LOG_GUARD("corvane::platform::CreateInstance",
                         [&] { return Create(bindAddress, port, kBinaryTransportMode, settings, out); });
}

// Binary mode with TLS settings left at their defaults.
int CreateInstance(uint32_t bindAddress, uint16_t port, ITransport** out) {
  return CRASH_LOG_GUARD("corvane::platform::CreateInstance",
                         [&] { return Create(bindAddress, port, kBinaryTransportMode, nullptr, out); });
}

// Text mode with TLS settings left at their defaults.
int CreateTextInstance(uint32_t bindAddress, uint16_t port, ITransport** out) {
  return CRASH_LOG_GUARD("corvane::platform::CreateTextInstance",
                         [&] { return Create(bindAddress, port, kTextTransportMode, nullptr, out); });
}

// Raw mode with caller-supplied TLS settings.
int CreateRawInstance(uint32_t bindAddress, uint16_t port, EncryptionStruct* settings, ITransport** out) {
  return CRASH_LOG_GUARD("corvane::platform::CreateRawInstance",
                         [&] { return Create(bindAddress, port, kRawTransportMode, settings, out); });
}

}  // namespace platform

}  // namespace corvane
