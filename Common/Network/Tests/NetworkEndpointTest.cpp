// Loopback tests of the poll-driven endpoint: identifiers, limits, delivery,
// fan-out, keep-alive (on the scheduler's test clock), write states, errors,
// outgoing and adopted connections, and a 10000-connection load run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "NetworkEndpoint.h"
#include "ProcessStatistics.h"
#include "Result.h"
#include "Scheduler.h"
#include "SocketLayer.h"
#include "TestLogCapture.h"
#include "TestLoopbackPeer.h"
#include "TestThread.h"
#include "TestWait.h"
#include "ThreadContext.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using Event = INetworkEndpoint::ConnectionEvent;
using Info = INetworkEndpoint::ConnectionInfo;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr auto kWait = milliseconds(10000);

using test::PickFreePort;

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  sa.sin_port = htons(port);
  return sa;
}

using Peer = test::LoopbackPeer;

// A connected peer, or one with no socket when the connection failed.
Peer ConnectTo(uint16_t port) {
  Peer peer;
  peer.Connect(port);
  return peer;
}

struct RecordedEvent {
  Event event;
  Info info;
};

struct WriteState {
  uint64_t id;
  int state;
  uint64_t userContext;
};

// Collects what the endpoint delivers; every callback runs on one context.
class Recorder {
 public:
  void Attach(INetworkEndpoint* endpoint, ThreadContext* context) {
    ASSERT_EQ(0, endpoint->SetConnectionEventCallback(context, [this](Event e, Info info) {
      std::lock_guard<std::mutex> g(m_);
      events_.push_back({e, info});
      cv_.notify_all();
    }));
    ASSERT_EQ(0, endpoint->SetDataCallback(context, [this](uint64_t id, std::unique_ptr<uint8_t[]> data,
                                                           uint32_t size) {
      std::lock_guard<std::mutex> g(m_);
      data_[id].append(reinterpret_cast<const char*>(data.get()), size);
      dataBytes_ += size;
      chunkSizes_.push_back(size);
      cv_.notify_all();
    }));
    ASSERT_EQ(0, endpoint->SetWriteResultCallback(context, [this](uint64_t id, int state, uint64_t userContext) {
      std::lock_guard<std::mutex> g(m_);
      writeStates_.push_back({id, state, userContext});
      cv_.notify_all();
    }));
  }

  // The n-th event (0-based) once it has arrived.
  bool WaitForEvents(size_t n, milliseconds timeout = kWait) {
    return WaitLocked([&] { return events_.size() >= n; }, timeout);
  }
  bool WaitForEvent(Event e, uint64_t id, milliseconds timeout = kWait) {
    return WaitLocked([&] { return HasEventLocked(e, id); }, timeout);
  }
  bool WaitForWriteStates(size_t n, milliseconds timeout = kWait) {
    return WaitLocked([&] { return writeStates_.size() >= n; }, timeout);
  }
  bool WaitForData(uint64_t id, size_t size, milliseconds timeout = kWait) {
    return WaitLocked([&] { return data_[id].size() >= size; }, timeout);
  }

  std::vector<RecordedEvent> Events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  size_t CountEvents(Event e) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const RecordedEvent& r) { return r.event == e; }));
  }
  bool HasEvent(Event e, uint64_t id) {
    std::lock_guard<std::mutex> g(m_);
    return HasEventLocked(e, id);
  }
  std::string Data(uint64_t id) {
    std::lock_guard<std::mutex> g(m_);
    return data_[id];
  }
  std::vector<uint32_t> ChunkSizes() {
    std::lock_guard<std::mutex> g(m_);
    return chunkSizes_;
  }
  std::vector<WriteState> WriteStates() {
    std::lock_guard<std::mutex> g(m_);
    return writeStates_;
  }
  std::map<uint64_t, std::string> AllData() {
    std::lock_guard<std::mutex> g(m_);
    return data_;
  }
  bool WaitForDataBytes(size_t total, milliseconds timeout) {
    return WaitLocked([&] { return dataBytes_ >= total; }, timeout);
  }

 private:
  // pred runs under the lock: it must read members directly.
  template <class Pred>
  bool WaitLocked(Pred pred, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return pred(); });
  }

  bool HasEventLocked(Event e, uint64_t id) {
    return std::any_of(events_.begin(), events_.end(),
                       [&](const RecordedEvent& r) { return r.event == e && r.info.connectionId == id; });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::map<uint64_t, std::string> data_;
  std::vector<uint32_t> chunkSizes_;
  std::vector<WriteState> writeStates_;
  size_t dataBytes_ = 0;
};

std::unique_ptr<uint8_t[]> Bytes(const std::string& s) {
  auto out = std::make_unique<uint8_t[]>(s.size());
  std::memcpy(out.get(), s.data(), s.size());
  return out;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::EnsureOpenFileLimit(4096, nullptr);
    GetDefaultScheduler()->SetTestTimeOffsetMs(0);
    callbacks_.Attach(new ThreadContext(100000, 0));
    ASSERT_EQ(0, CreateNetworkEndpoint(&endpoint_));
    recorder_.Attach(endpoint_, callbacks_.Get());
  }

  void TearDown() override {
    delete endpoint_;
    endpoint_ = nullptr;
    callbacks_->Stop();
    callbacks_.Reset();
    GetDefaultScheduler()->SetTestTimeOffsetMs(0);
  }

  // Initialises a listening endpoint on a port picked for this test.
  uint16_t Listen(uint32_t maxConnections, bool keepAlive) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      uint16_t port = PickFreePort();
      if (endpoint_->Initialize(port, maxConnections, keepAlive) == 0) return port;
    }
    ADD_FAILURE() << "no port could be bound";
    return 0;
  }

  // Connects a peer and waits until the endpoint has reported it.
  Peer Accept(uint16_t port, uint64_t expectedId) {
    Peer peer = ConnectTo(port);
    EXPECT_GE(peer.Fd(), 0);
    EXPECT_TRUE(recorder_.WaitForEvent(Event::Accepted, expectedId)) << "id " << expectedId;
    return peer;
  }

  // Peers with identifiers 1 to count, which go to *ids.
  std::vector<Peer> AcceptPeers(uint16_t port, int count, std::vector<uint64_t>* ids) {
    std::vector<Peer> peers;
    for (uint64_t id = 1; id <= static_cast<uint64_t>(count); ++id) {
      peers.push_back(Accept(port, id));
      ids->push_back(id);
    }
    return peers;
  }

  // Lets the poll loop run a few times: a marker write travels through it.
  void RoundTrip(Peer& peer, uint64_t id) {
    ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({id}, Bytes("#"), 1, 0));
    ASSERT_EQ("#", peer.ReceiveText(1));
  }

  INetworkEndpoint* endpoint_ = nullptr;
  RefPtr<ThreadContext> callbacks_;
  Recorder recorder_;
};

TEST_F(EndpointTest, IdentifiersStartAtOneAndReuseOldestFreedFirst) {
  uint16_t port = Listen(4, false);
  Peer a = Accept(port, 1);
  Peer b = Accept(port, 2);
  Peer c = Accept(port, 3);

  std::vector<RecordedEvent> events = recorder_.Events();
  ASSERT_EQ(3u, events.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Event::Accepted, events[i].event);
    EXPECT_EQ(i + 1, events[i].info.connectionId);
    EXPECT_EQ(kLoopback, events[i].info.remoteAddress);
    EXPECT_EQ(kLoopback, events[i].info.address);
    EXPECT_EQ(0u, events[i].info.userContext);
    EXPECT_EQ(0, events[i].info.socketError);
  }

  // 2 is freed while 4 is still free: 4 goes first, then 2.
  b.Close();
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedGracefully, 2));
  a.Close();
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedGracefully, 1));
  Peer d = Accept(port, 4);
  Peer e = Accept(port, 2);
  Peer f = Accept(port, 1);
  EXPECT_EQ(0u, recorder_.CountEvents(Event::ClosedOnError));
}

TEST_F(EndpointTest, ClientBeyondTheMaximumIsClosedAndTheOthersAreServed) {
  test::ScopedCapture log;

  uint16_t port = Listen(2, false);
  Peer a = Accept(port, 1);
  Peer b = Accept(port, 2);
  Peer extra = ConnectTo(port);  // the system accepts it...
  ASSERT_GE(extra.Fd(), 0);
  EXPECT_TRUE(extra.WaitClosed());  // ...and the endpoint closes it
  EXPECT_EQ("", extra.ReceiveText(1, milliseconds(0)));

  ASSERT_TRUE(a.Send("still here"));
  ASSERT_TRUE(recorder_.WaitForData(1, 10));
  EXPECT_EQ("still here", recorder_.Data(1));
  RoundTrip(b, 2);
  EXPECT_EQ(2u, recorder_.Events().size());
  EXPECT_TRUE(log->Contains("Connection rejected due to maximum connections reached"));
}

TEST_F(EndpointTest, DeliversExactlyTheBytesReceivedInChunksOfAtMost102400) {
  uint16_t port = Listen(4, false);
  Peer peer = Accept(port, 1);

  ASSERT_TRUE(peer.Send("0123456789"));
  ASSERT_TRUE(recorder_.WaitForData(1, 10));
  EXPECT_EQ("0123456789", recorder_.Data(1));
  EXPECT_EQ(std::vector<uint32_t>{10}, recorder_.ChunkSizes());

  // A burst larger than one receive, then a half-close right behind it:
  // every byte arrives, in order, before the close is reported.
  std::string burst(350000, '\0');
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(peer.Send(burst));
  shutdown(peer.Fd(), SHUT_WR);
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedGracefully, 1));
  EXPECT_EQ("0123456789" + burst, recorder_.Data(1));
  for (uint32_t size : recorder_.ChunkSizes()) {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 102400u);
  }
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(EndpointTest, FanOutWritesOnceToEachOpenListedConnection) {
  uint16_t port = Listen(8, false);
  Peer a = Accept(port, 1);
  Peer b = Accept(port, 2);
  Peer c = Accept(port, 3);
  c.Close();
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedGracefully, 3));

  // Closed (3), never opened (4), out of range (0, 9, 2^32 + 1) and
  // duplicated identifiers are skipped; the call still succeeds.
  std::vector<uint64_t> ids = {1, 3, 2, 4, 0, 9, (1ull << 32) + 1, 1, 2};
  EXPECT_EQ(0, endpoint_->WriteToConnectionsAsync(ids, Bytes("fan-out"), 7, 5));
  ASSERT_TRUE(a.Send("x"));  // a receive on 1 after the write was queued
  ASSERT_TRUE(recorder_.WaitForData(1, 1));
  EXPECT_EQ("fan-out", a.ReceiveText(7));
  EXPECT_EQ("fan-out", b.ReceiveText(7));
  RoundTrip(a, 1);  // nothing else was queued to 1 before the marker
  RoundTrip(b, 2);

  EXPECT_EQ(static_cast<int>(Result_InvalidArgument), endpoint_->WriteToConnectionsAsync({1}, Bytes("x"), 0, 0));
  EXPECT_EQ(static_cast<int>(Result_InvalidArgument), endpoint_->WriteToConnectionsAsync({1}, nullptr, 5, 0));
  EXPECT_EQ(0, endpoint_->WriteToConnectionsAsync({}, Bytes("x"), 1, 0));
}

TEST_F(EndpointTest, DisconnectClosesWithoutAnEventAndFreesTheIdentifier) {
  uint16_t port = Listen(2, false);
  Peer a = Accept(port, 1);
  Peer b = Accept(port, 2);
  EXPECT_EQ(0, endpoint_->Disconnect(1));
  EXPECT_EQ(0, endpoint_->Disconnect(1));    // no longer open
  EXPECT_EQ(0, endpoint_->Disconnect(77));   // never was
  EXPECT_TRUE(a.WaitClosed());
  Peer c = Accept(port, 1);  // the only free identifier
  RoundTrip(b, 2);
  for (const RecordedEvent& r : recorder_.Events()) EXPECT_EQ(Event::Accepted, r.event);
}

TEST_F(EndpointTest, InitializeRefusesASecondCallAndMayBeRetriedAfterAFailedBind) {
  // A port held by another listener cannot be bound, even with address reuse.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = LoopbackAddress(0);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  ASSERT_EQ(0, listen(holder, 1));
  socklen_t len = sizeof(sa);
  getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  EXPECT_EQ(static_cast<int>(Result_Fail), endpoint_->Initialize(ntohs(sa.sin_port), 3, false));
  close(holder);

  uint16_t port = Listen(3, false);
  EXPECT_EQ(static_cast<int>(Result_AlreadyInitialized), endpoint_->Initialize(port, 3, false));
  // The retried Initialize rebuilt the identifiers: 1, 2, 3, then the limit.
  Peer a = Accept(port, 1);
  Peer b = Accept(port, 2);
  Peer c = Accept(port, 3);
  Peer d = ConnectTo(port);
  EXPECT_TRUE(d.WaitClosed());
  EXPECT_EQ(3u, recorder_.Events().size());
}

TEST_F(EndpointTest, FirstConnectionAfterALongIdleSpellIsKeptAndServed) {
  DefaultScheduler* clock = GetDefaultScheduler();
  uint16_t port = Listen(4, true);
  clock->AdvanceTestTimeMs(6000);  // idle: no connection, no scan
  Peer peer = Accept(port, 1);
  ASSERT_TRUE(peer.Send("hello"));
  ASSERT_TRUE(recorder_.WaitForData(1, 5));
  EXPECT_EQ("hello", recorder_.Data(1));
  // The first scan ran (it pings, as nothing was sent yet) and kept it open.
  EXPECT_EQ("CRVPNG", peer.ReceiveText(6));
  RoundTrip(peer, 1);
  EXPECT_EQ(0u, recorder_.CountEvents(Event::ClosedOnError));
}

TEST_F(EndpointTest, SilentPeerIsClosedAtTheFirstScanFiveSecondsAfterOpening) {
  DefaultScheduler* clock = GetDefaultScheduler();
  uint16_t port = Listen(4, true);
  const auto beforeOpening = SteadyClock::now();
  Peer peer = Accept(port, 1);
  // The first scan pings the new connection and keeps it.
  ASSERT_EQ("CRVPNG", peer.ReceiveText(6));
  // Real time runs on beside the offset: 3 s after the opening counts what
  // has passed already, and leaves the write 2 s to get through.
  const int64_t passed =
      std::chrono::duration_cast<milliseconds>(SteadyClock::now() - beforeOpening).count();
  clock->AdvanceTestTimeMs(std::max<int64_t>(0, 3000 - passed));
  RoundTrip(peer, 1);  // still open at 3 s
  clock->AdvanceTestTimeMs(2500);
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedOnError, 1));
  EXPECT_TRUE(peer.WaitClosed());
  std::vector<RecordedEvent> events = recorder_.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(1u, events[1].info.connectionId);
  EXPECT_EQ(0u, events[1].info.remoteAddress);
  EXPECT_EQ(0u, events[1].info.address);
}

TEST_F(EndpointTest, LivePeerIsPingedAfterFiveSecondsAndDroppedAfterThirtySilent) {
  DefaultScheduler* clock = GetDefaultScheduler();
  uint16_t port = Listen(4, true);
  Peer peer = Accept(port, 1);
  ASSERT_TRUE(peer.Send("hi"));
  ASSERT_TRUE(recorder_.WaitForData(1, 2));
  ASSERT_EQ("CRVPNG", peer.ReceiveText(6));  // first scan: nothing sent yet

  // Each step passes the 5 s scan interval; the peer stays silent.
  for (int step = 1; step <= 4; ++step) {
    clock->AdvanceTestTimeMs(6000);
    EXPECT_EQ(std::string("CRVPNG", 6), peer.ReceiveText(6)) << "step " << step;
  }
  EXPECT_FALSE(recorder_.HasEvent(Event::ClosedOnError, 1));
  // 24 s of silence so far; a sign of life starts the 30 s again.
  ASSERT_TRUE(peer.Send("!"));
  ASSERT_TRUE(recorder_.WaitForData(1, 3));
  int pings = 0;
  for (int step = 1; step <= 7; ++step) {
    clock->AdvanceTestTimeMs(6000);
    std::string got = peer.ReceiveText(6);
    if (got != "CRVPNG") break;
    ++pings;
  }
  // Pinged at 6, 12, 18, 24 s (and 30 s unless the clock had moved on), closed by 36 s.
  EXPECT_GE(pings, 4);
  EXPECT_LE(pings, 5);
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedOnError, 1));
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(EndpointTest, WriteStateGoesBlockedThenUnblockedOncePerBlocking) {
  uint16_t port = Listen(2, false);
  Peer peer = Accept(port, 1);

  const size_t size = 16u << 20;
  std::string payload(size, '\0');
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i % 253);
  ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({1}, Bytes(payload), static_cast<uint32_t>(size), 42));
  ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({1}, Bytes("tail"), 4, 43));
  ASSERT_TRUE(recorder_.WaitForWriteStates(1));

  std::string received = peer.ReceiveText(size + 4, milliseconds(30000));
  ASSERT_EQ(size + 4, received.size());
  EXPECT_TRUE(received.compare(0, size, payload) == 0);
  EXPECT_EQ("tail", received.substr(size));
  ASSERT_TRUE(recorder_.WaitForWriteStates(2));
  RoundTrip(peer, 1);

  std::vector<WriteState> states = recorder_.WriteStates();
  ASSERT_EQ(2u, states.size());
  EXPECT_EQ(1u, states[0].id);
  EXPECT_EQ(0, states[0].state);
  EXPECT_EQ(42u, states[0].userContext);
  EXPECT_EQ(1u, states[1].id);
  EXPECT_EQ(1, states[1].state);
  EXPECT_EQ(0u, states[1].userContext);
}

TEST_F(EndpointTest, PeerThatStopsReadingIsClosedWhenItsQueuePassesTheBound) {
  uint16_t port = Listen(2, false);
  Peer slow = Accept(port, 1);
  Peer other = Accept(port, 2);
  const uint32_t size = 40u << 20;
  auto big = [&] {
    auto b = std::make_unique<uint8_t[]>(size);
    std::memset(b.get(), 'z', size);
    return b;
  };
  ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({1}, big(), size, 1));
  ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({1}, big(), size, 2));
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedOnError, 1));
  EXPECT_TRUE(slow.WaitClosed(milliseconds(30000)));
  RoundTrip(other, 2);
}

TEST_F(EndpointTest, ResetDuringASendClosesOnErrorWithoutSigpipe) {
  uint16_t port = Listen(2, false);
  Peer peer = Accept(port, 1);
  const uint32_t size = 8u << 20;
  auto data = std::make_unique<uint8_t[]>(size);
  ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({1}, std::move(data), size, 9));
  ASSERT_TRUE(recorder_.WaitForWriteStates(1));  // stuck mid-send
  ASSERT_GT(peer.ReceiveText(1000).size(), 0u);
  peer.ResetOnClose();
  peer.Close();
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedOnError, 1));
  EXPECT_EQ(0u, recorder_.CountEvents(Event::ClosedGracefully));

  struct sigaction current {};
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &current));
  EXPECT_EQ(SIG_IGN, current.sa_handler);
}

void IndexPattern(size_t offset, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((offset + i) % 251);
}

TEST_F(EndpointTest, ReadingPausesWhileDeliveriesWaitAndResumesWithoutLoss) {
  uint16_t port = Listen(2, false);
  Peer peer = Accept(port, 1);
  Peer other = Accept(port, 2);
  // Hold the callbacks' thread, as a busy consumer would.
  std::unique_ptr<Scheduler::Event> release(GetDefaultScheduler()->CreateEvent(true, false));
  Scheduler::Event* gate = release.get();
  ASSERT_TRUE(callbacks_->Post([gate] { gate->Wait(30000); }));

  const size_t total = 16u << 20;
  size_t sent = peer.SendUntilStalled(IndexPattern, 0, total, 500, 10000);
  // The endpoint stopped reading after a bounded amount: far less than was
  // offered, and only a few deliveries wait.
  EXPECT_LT(sent, total);
  EXPECT_LT(callbacks_->QueuedCount(), 64u);
  // Other connections are still served while this one is paused.
  RoundTrip(other, 2);

  gate->Set();
  sent = peer.SendUntilStalled(IndexPattern, sent, total, 10000, 30000);
  ASSERT_EQ(sent, total);
  ASSERT_TRUE(recorder_.WaitForData(1, total, milliseconds(30000)));
  std::string data = recorder_.Data(1);
  ASSERT_EQ(data.size(), total);
  size_t firstBad = total;
  for (size_t i = 0; i < total && firstBad == total; ++i) {
    if (static_cast<uint8_t>(data[i]) != i % 251) firstBad = i;
  }
  EXPECT_EQ(firstBad, total) << "bytes lost or reordered";
}

TEST_F(EndpointTest, SharedWriteOfManyCopiesSendsThemAllInOrder) {
  uint16_t port = Listen(2, false);
  Peer peer = Accept(port, 1);
  std::shared_ptr<const uint8_t[]> list(Bytes("list;").release());
  ASSERT_EQ(0, endpoint_->WriteSharedToConnectionsAsync({1}, list, 5, 0, 3));
  ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({1}, Bytes("end"), 3, 0));
  EXPECT_EQ(peer.ReceiveText(18), "list;list;list;end");
  EXPECT_EQ(static_cast<int>(Result_InvalidArgument), endpoint_->WriteSharedToConnectionsAsync({1}, list, 5, 0, 0));
}

TEST_F(EndpointTest, PeerResetIsAnOrdinaryCloseWithoutASevereLine) {
  test::ScopedCapture capture;
  uint16_t port = Listen(2, false);
  Peer peer = Accept(port, 1);
  peer.ResetOnClose();
  peer.Close();
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedGracefully, 1));
  EXPECT_EQ(0u, recorder_.CountEvents(Event::ClosedOnError));
  EXPECT_FALSE(capture->Contains("Socket error on read"));
}

double ProcessCpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST_F(EndpointTest, AcceptOutOfDescriptorsBacksOffAndRecovers) {
  uint16_t port = Listen(4, false);
  Peer first = Accept(port, 1);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(client) + 1;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  std::vector<int> fillers;  // no descriptor to spare below the limit either
  for (int fd = dup(client); fd >= 0; fd = dup(client)) fillers.push_back(fd);
  sockaddr_in sa = LoopbackAddress(port);
  int rc = connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));  // completes in the backlog
  double cpuBefore = ProcessCpuSeconds();
  // The endpoint cannot take the connection; it must not spin meanwhile.
  bool acceptedEarly = recorder_.WaitForEvent(Event::Accepted, 2, milliseconds(600));
  double cpuUsed = ProcessCpuSeconds() - cpuBefore;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  for (int fd : fillers) close(fd);
  ASSERT_EQ(0, rc);
  EXPECT_FALSE(acceptedEarly);
  EXPECT_LT(cpuUsed, 0.3);

  EXPECT_TRUE(recorder_.WaitForEvent(Event::Accepted, 2));
  Peer second(client);
  ASSERT_TRUE(second.Send("ok"));
  EXPECT_TRUE(recorder_.WaitForData(2, 2));
  RoundTrip(first, 1);
}

// A listener that completes one handshake and then drops further SYNs, so a
// second connect stays pending until it times out.
struct FullListener {
  FullListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = LoopbackAddress(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd, 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    filler = ConnectTo(port);
  }
  ~FullListener() { close(fd); }
  int fd;
  uint16_t port;
  Peer filler;
};

TEST_F(EndpointTest, OutgoingConnectsReportCompletionFailureAndRestartTheLoop) {
  ASSERT_EQ(0, endpoint_->Initialize(0, 4, false));

  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = LoopbackAddress(0);
  ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  ASSERT_EQ(0, listen(server, 4));
  socklen_t len = sizeof(sa);
  getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t serverPort = ntohs(sa.sin_port);

  ASSERT_EQ(0, endpoint_->Connect(kLoopback, serverPort, 77, 5000));
  ASSERT_TRUE(recorder_.WaitForEvent(Event::Connected, 1));
  Info info = recorder_.Events()[0].info;
  EXPECT_EQ(kLoopback, info.address);
  EXPECT_EQ(0u, info.remoteAddress);
  EXPECT_EQ(77u, info.userContext);
  Peer accepted(accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.Fd(), 0);
  ASSERT_TRUE(accepted.Send("up"));
  ASSERT_TRUE(recorder_.WaitForData(1, 2));
  ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({1}, Bytes("down"), 4, 0));
  EXPECT_EQ("down", accepted.ReceiveText(4));

  // The peer goes away: the loop has nothing left and stops; a refused
  // connect afterwards must start it again to report the failure.
  accepted.Close();
  ASSERT_TRUE(recorder_.WaitForEvent(Event::ClosedGracefully, 1));
  close(server);
  ASSERT_EQ(0, endpoint_->Connect(kLoopback, serverPort, 78, 5000));
  ASSERT_TRUE(recorder_.WaitForEvents(3));
  RecordedEvent failed = recorder_.Events().back();
  EXPECT_EQ(78u, failed.info.userContext);
}

TEST_F(EndpointTest, ConnectDeadlineHoldsAcrossTheTickCounterWrap) {
  DefaultScheduler* clock = GetDefaultScheduler();
  ASSERT_EQ(0, endpoint_->Initialize(0, 4, false));
  FullListener full;
  // Put the 32-bit tick 200 ms before its wrap.
  uint32_t tick = clock->GetTickCount();
  clock->SetTestTimeOffsetMs(static_cast<int64_t>(static_cast<uint32_t>(0xFFFFFFFFu - 200u - tick)));
  auto start = SteadyClock::now();
  ASSERT_EQ(0, endpoint_->Connect(kLoopback, full.port, 91, 1500));
  ASSERT_TRUE(recorder_.WaitForEvents(1));
  auto elapsed = SteadyClock::now() - start;
  RecordedEvent failed = recorder_.Events()[0];
  EXPECT_EQ(Event::ConnectFailed, failed.event);
  EXPECT_EQ(0u, failed.info.connectionId);  // a timed-out connect names no slot
  EXPECT_EQ(91u, failed.info.userContext);
  EXPECT_GE(elapsed, milliseconds(1400));
}

TEST_F(EndpointTest, AdoptedSocketIsServedButNeverClosedByTheEndpoint) {
  ASSERT_EQ(0, endpoint_->Initialize(0, 4, false));
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = LoopbackAddress(0);
  ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  ASSERT_EQ(0, listen(server, 4));
  socklen_t len = sizeof(sa);
  getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
  Peer client = ConnectTo(ntohs(sa.sin_port));
  int adopted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  close(server);
  ASSERT_GE(adopted, 0);

  ASSERT_EQ(0, endpoint_->Connect(adopted, 0x0A000001, 55));
  ASSERT_TRUE(recorder_.WaitForEvent(Event::Connected, 1));
  Info info = recorder_.Events()[0].info;
  EXPECT_EQ(0x0A000001u, info.address);
  EXPECT_EQ(55u, info.userContext);
  ASSERT_TRUE(client.Send("abc"));
  ASSERT_TRUE(recorder_.WaitForData(1, 3));
  RoundTrip(client, 1);

  // Adopting a second socket after the Disconnect proves it has run.
  ASSERT_EQ(0, endpoint_->Disconnect(1));
  int second = dup(adopted);
  ASSERT_EQ(0, endpoint_->Connect(second, 0x0A000002, 56));
  ASSERT_TRUE(recorder_.WaitForEvent(Event::Connected, 2));
  EXPECT_NE(-1, fcntl(adopted, F_GETFD));
  delete endpoint_;
  endpoint_ = nullptr;
  EXPECT_NE(-1, fcntl(second, F_GETFD));
  EXPECT_EQ(1, send(adopted, "z", 1, MSG_NOSIGNAL));
  EXPECT_EQ("z", client.ReceiveText(1));
  close(second);
  close(adopted);
}

TEST_F(EndpointTest, WritesFromOtherThreadsDoNotWaitForThePollTimeout) {
  uint16_t port = Listen(2, false);
  Peer peer = Accept(port, 1);
  RoundTrip(peer, 1);
  std::vector<double> latencies;
  for (int i = 0; i < 41; ++i) {
    auto start = SteadyClock::now();
    ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({1}, Bytes("w"), 1, 0));
    ASSERT_EQ("w", peer.ReceiveText(1));
    latencies.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  // Waiting for the poll time-out would put the median near 50 ms (and
  // below 25 ms in one run of some three thousand); a loaded machine's
  // scheduling delays come and go.
  EXPECT_LT(latencies[latencies.size() / 2], 25.0);
}

TEST_F(EndpointTest, TasksQueuedForCallbacksCallNothingOnceTheEndpointIsGone) {
  uint16_t port = Listen(2, false);
  Peer peer = Accept(port, 1);
  // Hold the callback context so that the next delivery waits in its queue.
  std::unique_ptr<Scheduler::Event> release(GetDefaultScheduler()->CreateEvent(true, false));
  Scheduler::Event* releasePtr = release.get();
  ASSERT_TRUE(callbacks_->Post([releasePtr] { releasePtr->Wait(kInfinite); }));
  ASSERT_TRUE(peer.Send("late"));
  auto deadline = SteadyClock::now() + kWait;
  while (callbacks_->QueuedCount() < 2 && SteadyClock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(callbacks_->QueuedCount(), 2u);
  delete endpoint_;
  endpoint_ = nullptr;
  release->Set();
  // A marker behind the stale delivery: once it ran, the delivery has too.
  std::unique_ptr<Scheduler::Event> done(GetDefaultScheduler()->CreateEvent(false, false));
  Scheduler::Event* donePtr = done.get();
  ASSERT_TRUE(callbacks_->Post([] {}, &donePtr));
  EXPECT_EQ("", recorder_.Data(1));
}

// ---- load ----

// The client side of the load run, in a child process (one process cannot
// hold both ends of 10000 connections under a 20000-descriptor limit). Uses
// plain system calls only. Reports over `control`: 'C' all connected and
// each sent its index, 'D' every client read its 100 bytes, 'E' all closed,
// 'F' failure.
[[noreturn]] void RunLoadClients(uint16_t port, int count, int control) {
  auto fail = [&] {
    char f = 'F';
    (void)!write(control, &f, 1);
    _exit(1);
  };
  auto waitCommand = [&](char expected) {
    pollfd p{control, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 60000) <= 0 || read(control, &c, 1) != 1 || c != expected) fail();
  };
  std::vector<int> fds(static_cast<size_t>(count), -1);
  const int batch = 500;
  for (int first = 0; first < count; first += batch) {
    int last = std::min(count, first + batch);
    std::vector<pollfd> waiting;
    for (int i = first; i < last; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) fail();
      fds[static_cast<size_t>(i)] = fd;
      sockaddr_in sa = LoopbackAddress(port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 && errno != EINPROGRESS) fail();
      waiting.push_back(pollfd{fd, POLLOUT, 0});
    }
    size_t connected = 0;
    while (connected < waiting.size()) {
      if (poll(waiting.data(), waiting.size(), 10000) <= 0) fail();
      for (pollfd& p : waiting) {
        if (p.fd < 0 || p.revents == 0) continue;
        int error = 0;
        socklen_t len = sizeof(error);
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0 || !(p.revents & POLLOUT)) fail();
        p.fd = -1;
        ++connected;
      }
    }
    for (int i = first; i < last; ++i) {
      uint32_t index = static_cast<uint32_t>(i);
      if (send(fds[static_cast<size_t>(i)], &index, sizeof(index), MSG_NOSIGNAL) != sizeof(index)) fail();
    }
  }
  char ready = 'C';
  if (write(control, &ready, 1) != 1) fail();

  waitCommand('R');
  std::vector<pollfd> reading;
  std::vector<int> got(static_cast<size_t>(count), 0);
  for (int fd : fds) reading.push_back(pollfd{fd, POLLIN, 0});
  int complete = 0;
  while (complete < count) {
    if (poll(reading.data(), reading.size(), 30000) <= 0) fail();
    for (size_t i = 0; i < reading.size(); ++i) {
      if (reading[i].fd < 0 || reading[i].revents == 0) continue;
      char buffer[128];
      ssize_t n = recv(reading[i].fd, buffer, sizeof(buffer), 0);
      if (n <= 0) fail();
      for (ssize_t k = 0; k < n; ++k) {
        if (buffer[k] != static_cast<char>('a' + (got[i] + k) % 26)) fail();
      }
      got[i] += static_cast<int>(n);
      if (got[i] > 100) fail();
      if (got[i] == 100) {
        reading[i].fd = -1;
        ++complete;
      }
    }
  }
  char done = 'D';
  if (write(control, &done, 1) != 1) fail();

  waitCommand('X');
  for (int fd : fds) close(fd);
  char closed = 'E';
  (void)!write(control, &closed, 1);
  _exit(0);
}

char ReadControl(int control, int timeoutMs = 60000) {
  pollfd p{control, POLLIN, 0};
  char c = 0;
  if (poll(&p, 1, timeoutMs) <= 0 || read(control, &c, 1) != 1) return 0;
  return c;
}

TEST_F(EndpointTest, TenThousandConnectionsAreServedAndClosedWithoutLeakingDescriptors) {
  constexpr int kCount = 10000;
  uint64_t limit = 0;
  platform::EnsureOpenFileLimit(kCount + 1000, &limit);
  if (limit < static_cast<uint64_t>(kCount + 200)) GTEST_SKIP() << "descriptor limit " << limit;

  const auto start = SteadyClock::now();
  const int descriptorsBefore = platform::GetProcessHandleCount();
  INetworkEndpoint* endpoint = nullptr;
  ASSERT_EQ(0, CreateNetworkEndpoint(&endpoint));
  Recorder recorder;
  recorder.Attach(endpoint, callbacks_.Get());
  uint16_t port = 0;
  for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
    uint16_t candidate = PickFreePort();
    if (endpoint->Initialize(candidate, kCount, false) == 0) port = candidate;
  }
  ASSERT_NE(0, port);

  int control[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(control[0]);
    RunLoadClients(port, kCount, control[1]);
  }
  close(control[1]);

  EXPECT_EQ('C', ReadControl(control[0]));
  ASSERT_TRUE(recorder.WaitForDataBytes(4u * kCount, milliseconds(60000)));
  EXPECT_EQ(static_cast<size_t>(kCount), recorder.CountEvents(Event::Accepted));
  std::vector<uint64_t> ids;
  std::set<uint32_t> indexes;
  for (auto& [id, bytes] : recorder.AllData()) {
    ASSERT_EQ(4u, bytes.size());
    uint32_t index;
    std::memcpy(&index, bytes.data(), 4);
    indexes.insert(index);
    ids.push_back(id);
  }
  EXPECT_EQ(static_cast<size_t>(kCount), indexes.size());
  EXPECT_EQ(static_cast<uint64_t>(kCount), ids.back());

  // One 100-byte write fanned out to every connection.
  std::string message;
  for (int i = 0; i < 100; ++i) message.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(0, endpoint->WriteToConnectionsAsync(ids, Bytes(message), 100, 0));
  char go = 'R';
  ASSERT_EQ(1, write(control[0], &go, 1));
  EXPECT_EQ('D', ReadControl(control[0]));

  char closeAll = 'X';
  ASSERT_EQ(1, write(control[0], &closeAll, 1));
  EXPECT_EQ('E', ReadControl(control[0]));
  EXPECT_TRUE(recorder.WaitForEvents(2 * kCount, milliseconds(60000)));
  EXPECT_EQ(static_cast<size_t>(kCount), recorder.CountEvents(Event::ClosedGracefully));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(control[0]);
  EXPECT_EQ(0u, recorder.CountEvents(Event::ClosedOnError));

  delete endpoint;
  // Deliveries still queued for the recorder must run before it goes away.
  std::unique_ptr<Scheduler::Event> done(GetDefaultScheduler()->CreateEvent(false, false));
  Scheduler::Event* donePtr = done.get();
  ASSERT_TRUE(callbacks_->Post([] {}, &donePtr));
  EXPECT_EQ(descriptorsBefore, platform::GetProcessHandleCount());
  EXPECT_LT(SteadyClock::now() - start, milliseconds(60000));
}

// ---- sending threads ----

// A frame a reader can check: "<writer><seq, 6 digits><padding length, 6
// digits>;" then that many copies of the writer's letter.
std::string Frame(int writer, int seq, size_t padding) {
  char head[64];
  std::snprintf(head, sizeof(head), "%c%06d%06zu;", 'A' + writer, seq, padding);
  return std::string(head, 14) + std::string(padding, static_cast<char>('a' + writer));
}

// Splits a stream of frames into (writer, seq) pairs; false when malformed.
bool ParseFrames(const std::string& stream, std::vector<std::pair<int, int>>* frames) {
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 14 || stream[at + 13] != ';') return false;
    int writer = stream[at] - 'A';
    int seq = std::stoi(stream.substr(at + 1, 6));
    size_t padding = std::stoul(stream.substr(at + 7, 6));
    if (stream.size() - at - 14 < padding) return false;
    if (stream.compare(at + 14, padding, std::string(padding, static_cast<char>('a' + writer))) != 0) return false;
    frames->emplace_back(writer, seq);
    at += 14 + padding;
  }
  return true;
}

TEST_F(EndpointTest, WritesFromManyThreadsLeaveInCallOrderOnEveryConnection) {
  constexpr int kPeers = 8, kWriters = 4, kWrites = 300;
  uint16_t port = Listen(kPeers, false);
  std::vector<uint64_t> ids;
  std::vector<Peer> peers = AcceptPeers(port, kPeers, &ids);
  // Every writer fans out to all peers, with frames large enough now and
  // then to leave a queue waiting for the socket.
  size_t perPeer = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int seq = 0; seq < kWrites; ++seq) perPeer += Frame(w, seq, static_cast<size_t>(seq % 4) * 3000).size();
  }
  std::vector<test::ScopedThread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int seq = 0; seq < kWrites; ++seq) {
        std::string frame = Frame(w, seq, static_cast<size_t>(seq % 4) * 3000);
        endpoint_->WriteToConnectionsAsync(ids, Bytes(frame), static_cast<uint32_t>(frame.size()), 0);
      }
    });
  }
  for (auto& t : writers) t.Join();
  for (int i = 0; i < kPeers; ++i) {
    std::string got = peers[static_cast<size_t>(i)].ReceiveText(perPeer, milliseconds(30000));
    ASSERT_EQ(perPeer, got.size()) << "peer " << i + 1;
    std::vector<std::pair<int, int>> frames;
    ASSERT_TRUE(ParseFrames(got, &frames)) << "peer " << i + 1;
    std::vector<int> next(kWriters, 0);
    for (auto [writer, seq] : frames) {
      ASSERT_EQ(next[static_cast<size_t>(writer)], seq) << "peer " << i + 1 << " writer " << writer;
      ++next[static_cast<size_t>(writer)];
    }
  }
  EXPECT_EQ(0u, recorder_.CountEvents(Event::ClosedOnError));
}

TEST_F(EndpointTest, ConnectionsClosingWhileTheirShareIsWrittenLeaveTheOthersWhole) {
  constexpr int kPeers = 8, kWrites = 200;
  constexpr size_t kPadding = 20000;
  uint16_t port = Listen(kPeers, false);
  std::vector<uint64_t> ids;
  std::vector<Peer> peers = AcceptPeers(port, kPeers, &ids);
  std::atomic<int> posted{0};
  test::ScopedThread writer([&] {
    for (int seq = 0; seq < kWrites; ++seq) {
      std::string frame = Frame(0, seq, kPadding);
      endpoint_->WriteToConnectionsAsync(ids, Bytes(frame), static_cast<uint32_t>(frame.size()), 0);
      posted.store(seq + 1);
    }
  });
  // Peers 2 and 3 reset and peer 5 is dropped while writes keep coming.
  ASSERT_FALSE(peers[1].ReceiveText(1000).empty());
  ASSERT_FALSE(peers[2].ReceiveText(1000).empty());
  peers[1].ResetOnClose();
  peers[1].Close();
  peers[2].Close();
  ASSERT_EQ(0, endpoint_->Disconnect(5));
  writer.Join();
  EXPECT_LT(0, posted.load());

  const size_t total = static_cast<size_t>(kWrites) * Frame(0, 0, kPadding).size();
  for (int id : {1, 4, 6, 7, 8}) {
    std::string got = peers[static_cast<size_t>(id - 1)].ReceiveText(total, milliseconds(30000));
    ASSERT_EQ(total, got.size()) << "peer " << id;
    std::vector<std::pair<int, int>> frames;
    ASSERT_TRUE(ParseFrames(got, &frames)) << "peer " << id;
    for (size_t k = 0; k < frames.size(); ++k) ASSERT_EQ(static_cast<int>(k), frames[k].second);
  }
  EXPECT_TRUE(peers[4].WaitClosed());
  ASSERT_TRUE(recorder_.WaitForEvents(kPeers + 2));
  // A new connection takes a freed identifier; nothing queued for the old
  // one may reach it.
  Peer fresh = ConnectTo(port);
  ASSERT_TRUE(recorder_.WaitForEvents(kPeers + 3));
  RecordedEvent accepted = recorder_.Events().back();
  ASSERT_EQ(Event::Accepted, accepted.event);
  ASSERT_EQ(0, endpoint_->WriteToConnectionsAsync({accepted.info.connectionId}, Bytes("fresh"), 5, 0));
  EXPECT_EQ("fresh", fresh.ReceiveText(5));

  std::vector<RecordedEvent> events = recorder_.Events();
  std::map<uint64_t, int> closes;
  for (const RecordedEvent& e : events) {
    if (e.event == Event::ClosedGracefully || e.event == Event::ClosedOnError) ++closes[e.info.connectionId];
  }
  EXPECT_EQ((std::map<uint64_t, int>{{2, 1}, {3, 1}}), closes);
}

void FillPattern(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 251);
}

// Reads a peer on a thread of its own until `limit` bytes, its close or 10 s
// of silence, checking every byte against the pattern repeated each `period`.
class PatternReader {
 public:
  PatternReader(int fd, size_t limit, size_t period)
      : thread_([this, fd, limit, period] { Run(fd, limit, period); }) {}
  ~PatternReader() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  size_t Received() const { return received_.load(); }
  bool Intact() const { return intact_.load(); }

 private:
  void Run(int fd, size_t limit, size_t period) {
    std::vector<uint8_t> buffer(1 << 16);
    size_t at = 0;
    while (at < limit) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      ssize_t n = recv(fd, buffer.data(), std::min(buffer.size(), limit - at), 0);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[static_cast<size_t>(i)] != static_cast<uint8_t>(((at + static_cast<size_t>(i)) % period) % 251)) {
          intact_ = false;
        }
      }
      at += static_cast<size_t>(n);
      received_ = at;
    }
  }

  std::atomic<size_t> received_{0};
  std::atomic<bool> intact_{true};
  std::thread thread_;
};

TEST_F(EndpointTest, SendQueueBoundHoldsPerConnectionWhileOthersReadEverything) {
  constexpr uint32_t kSize = 6u << 20;
  constexpr int kWrites = 14;  // 84 MiB: past the bound for a peer that never reads
  constexpr size_t kTotal = size_t{kSize} * kWrites;
  uint16_t port = Listen(8, false);
  std::vector<Peer> peers;
  for (int i = 1; i <= 6; ++i) {
    Peer peer;
    ASSERT_TRUE(peer.Connect(port, 5000, 4096));
    ASSERT_TRUE(recorder_.WaitForEvent(Event::Accepted, static_cast<uint64_t>(i)));
    peers.push_back(std::move(peer));
  }
  std::shared_ptr<uint8_t[]> pattern(new uint8_t[kSize]);
  FillPattern(pattern.get(), kSize);
  // Peers 1-4 (one on every sending thread) never read; 5 and 6 read all,
  // and writes are paced so that their queues stay far below the bound.
  PatternReader fast5(peers[4].Fd(), kTotal, kSize);
  PatternReader fast6(peers[5].Fd(), kTotal, kSize);
  for (int k = 0; k < kWrites; ++k) {
    size_t behind = k > 4 ? size_t{kSize} * static_cast<size_t>(k - 4) : 0;
    ASSERT_TRUE(test::WaitUntil([&] { return fast5.Received() >= behind && fast6.Received() >= behind; }, 30000));
    ASSERT_EQ(0, endpoint_->WriteSharedToConnectionsAsync({1, 2, 3, 4, 5, 6}, pattern, kSize, 0, 1));
  }
  fast5.Join();
  fast6.Join();
  EXPECT_EQ(kTotal, fast5.Received());
  EXPECT_EQ(kTotal, fast6.Received());
  EXPECT_TRUE(fast5.Intact());
  EXPECT_TRUE(fast6.Intact());
  for (uint64_t id = 1; id <= 4; ++id) EXPECT_TRUE(recorder_.WaitForEvent(Event::ClosedOnError, id)) << id;
  EXPECT_FALSE(recorder_.HasEvent(Event::ClosedOnError, 5));
  EXPECT_FALSE(recorder_.HasEvent(Event::ClosedOnError, 6));
  EXPECT_EQ(4u, recorder_.CountEvents(Event::ClosedOnError));
}

TEST_F(EndpointTest, DestroyingTheEndpointWhileEverySenderIsBusyIsPromptAndClosesAll) {
  // The fixture's endpoint holds descriptors of its own from the start.
  delete endpoint_;
  endpoint_ = nullptr;
  const int descriptorsBefore = platform::GetProcessHandleCount();
  ASSERT_EQ(0, CreateNetworkEndpoint(&endpoint_));
  recorder_.Attach(endpoint_, callbacks_.Get());
  uint16_t port = Listen(8, false);
  std::vector<uint64_t> ids;
  std::vector<Peer> peers = AcceptPeers(port, 8, &ids);
  constexpr uint32_t kSize = 1u << 20;
  std::shared_ptr<uint8_t[]> block(new uint8_t[kSize]);
  FillPattern(block.get(), kSize);
  // Every peer reads, so every sender keeps sending until the end.
  std::atomic<size_t> total{0};
  std::vector<test::ScopedThread> readers;
  for (Peer& peer : peers) {
    readers.emplace_back([&total, fd = peer.Fd()] {
      std::vector<char> buffer(65536);
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        total += static_cast<size_t>(n);
      }
    });
  }
  // Writes kept 16 MiB ahead of the readers on every connection, so that
  // much is still to send when the endpoint goes.
  constexpr size_t kWrites = 48, kAhead = 16;
  for (size_t k = 0; k < kWrites; ++k) {
    size_t behind = k > kAhead ? (k - kAhead) * 8 * kSize : 0;
    ASSERT_TRUE(test::WaitUntil([&] { return total.load() >= behind; }, 10000));
    ASSERT_EQ(0, endpoint_->WriteSharedToConnectionsAsync(ids, block, kSize, 0, 1));
  }
  auto start = SteadyClock::now();
  delete endpoint_;
  endpoint_ = nullptr;
  // Not waiting for the 128 MiB still queued: a loaded machine takes a
  // while to stop the threads, a drain or a hang takes far longer.
  EXPECT_LT(SteadyClock::now() - start, milliseconds(10000));
  // Each reader ends at its peer's close.
  for (auto& t : readers) t.Join();
  EXPECT_LT(total.load(), kWrites * 8 * kSize);
  peers.clear();
  EXPECT_EQ(descriptorsBefore, platform::GetProcessHandleCount());
}

}  // namespace
}  // namespace corvane
