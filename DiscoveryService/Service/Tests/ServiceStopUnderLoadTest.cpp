// SIGTERM while the executable is busy: protocol-2 publishers and
// subscribers and protocol-1 clients keep working on it while the stop
// arrives, and every time the process exits with status 0 within 5 s.
// TDS_STOP_CYCLES sets the number of start-load-stop cycles (default 5);
// bench/stop_under_load.sh runs 50.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Protocol1TestSupport.h"
#include "ServiceTestSupport.h"
#include "TestLoopbackPeer.h"
#include "TestThread.h"

namespace corvane::talvenor::server::testing {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::LoopbackPeer;

const std::string kProgram = TDS_SERVICE_EXECUTABLE;
// Start-up under a sanitizer takes several times longer than the stop.
constexpr auto kStartDeadline = 60s;
constexpr auto kStopDeadline = 5s;

int Cycles() {
  const char* text = std::getenv("TDS_STOP_CYCLES");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 5;
}

// The load: each worker runs until Stop, reconnecting whenever the service
// drops it, and counts what it got done. Once the stop is on its way
// (StopReconnecting) nobody dials again: a dial to a port nobody listens on
// can connect to itself (the port is in the ephemeral range) and would hold
// the service's port when the next cycle starts it. For the same reason the
// sockets close with a reset, leaving nothing in TIME_WAIT.
class Load {
 public:
  explicit Load(int cycle) : cycle_(cycle) {}
  ~Load() { Stop(); }
  void Start() {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this, i] { Publisher(i); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { Subscriber(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this, i] { Protocol1(i); });
  }
  void StopReconnecting() { reconnect_.store(false); }
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    for (auto& t : threads_) t.Join();
    threads_.clear();
  }
  uint64_t Published() const { return published_.load(); }
  uint64_t Updated() const { return updated_.load(); }

 private:
  // Before a dial: false once stopping. A worker that may not dial any more
  // waits for the stop; one whose last dial failed pauses first.
  bool MayDial(bool failedBefore) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!reconnect_.load()) {
      wake_.wait(hold, [&] { return stop_.load(); });
      return false;
    }
    if (failedBefore) wake_.wait_for(hold, std::chrono::milliseconds(20), [&] { return stop_.load(); });
    return !stop_.load();
  }
  bool Dial(LoopbackPeer& peer) {
    if (!peer.Connect(kProtocol2Port, 500)) return false;
    peer.ResetOnClose();
    return true;
  }
  void Publisher(int index) {
    DisplayInfo record = Display(UUID(0xA0000000u + cycle_ * 16 + index, 1, 0x4000, 0x8000000000000001ull), "P");
    for (bool failed = false; MayDial(failed);) {
      LoopbackPeer peer;
      failed = !Dial(peer);
      for (int n = 0; !failed && n < 20 && !stop_.load(); ++n) {
        record.flags = n;
        if (!peer.Send(BuildPublishBytes(record))) break;
        published_.fetch_add(1);
        peer.ReceiveFor(5);
      }
    }
  }
  void Subscriber() {
    for (bool failed = false; MayDial(failed);) {
      LoopbackPeer peer;
      failed = !Dial(peer) || !peer.Send(kSubscribe);
      for (int n = 0; !failed && n < 20 && !stop_.load(); ++n) peer.ReceiveFor(10);
    }
  }
  void Protocol1(int index) {
    for (bool failed = false; MayDial(failed);) {
      Protocol1Client client;
      failed = !client.Connect(500);
      if (failed) continue;
      // One-way calls only: a two-way call to a service that has gone would
      // wait out the RPC time-out.
      client.Send(0, Wire(client.callbackConnection));
      for (uint32_t n = 0; !stop_.load(); ++n) {
        const UUID id(0xB0000000u + cycle_ * 16 + index, 1, 0x4000, 0x8000000000000000ull + n % 50);
        if (client.Send(4, UpdateRequest(id, "V1", "", 0x0A000001, 7, n, "SN=x;")) < 0) break;
        if (n % 25 == 0 && client.Send(2, Bytes(9, 0)) < 0) break;
        updated_.fetch_add(1);
      }
    }
  }

  const int cycle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reconnect_{true};
  std::atomic<uint64_t> published_{0}, updated_{0};
  std::vector<test::ScopedThread> threads_;
};

TEST(ServiceStopUnderLoadTest, SigtermUnderLoadExitsCleanlyWithinFiveSeconds) {
  const int cycles = Cycles();
  long worstMs = 0;
  int portTaken = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    test::TempFolder root;
    ASSERT_FALSE(root.Path().empty());
    mkdir((root / "data").c_str(), 0755);
    mkdir((root / "etc").c_str(), 0755);
    mkdir((root / "etc/Corvane").c_str(), 0755);
    ASSERT_TRUE(test::WriteTextFile(root / "etc/Corvane/DirectoryService.conf", "PublisherPurgeTimeout=1\n"));
    test::Child child;
    ASSERT_TRUE(child.Start(
        kProgram, {"-e"},
        {{"CORVANE_DATA_ROOT", root / "data"}, {"CORVANE_REGISTRY_ROOT", root / "etc"}, {"NOTIFY_SOCKET", ""}}));
    const std::string logs = root / "data/Corvane/Talvenor/DiscoveryService/Logs";
    int status = 0;
    bool exited = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
          exited = child.Wait(std::chrono::milliseconds(0), &status);
          return exited || test::ReadLogs(logs).find("Talvenor Discovery Service Started") != std::string::npos;
        },
        kStartDeadline))
        << test::ReadLogs(logs);
    // The fixed ports are shared with every program on the machine (the
    // bench script runs in a namespace of its own): a port another program
    // held for the whole start-up costs the cycle, not the test.
    if (exited && WIFEXITED(status) && WEXITSTATUS(status) == 255 &&
        test::ReadLogs(logs).find("Unable to initialize TDS, exiting") != std::string::npos && portTaken < 3) {
      ++portTaken;
      --cycle;
      continue;
    }
    ASSERT_FALSE(exited) << "status " << status << "\n" << test::ReadLogs(logs);

    Load load(cycle);
    load.Start();
    // The stop comes once every kind of work is under way.
    ASSERT_TRUE(WaitUntil([&] { return load.Published() > 20 && load.Updated() > 200; }, 20s));
    load.StopReconnecting();
    const auto stopAt = Clock::now();
    ASSERT_TRUE(child.Signal(SIGTERM));
    exited = child.Wait(kStopDeadline, &status);
    const long ms =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt).count());
    worstMs = std::max(worstMs, ms);
    EXPECT_TRUE(exited) << "no exit within 5 s";
    if (exited) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    load.Stop();
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%d cycles, slowest SIGTERM to exit: %ld ms\n", cycles, worstMs);
}

}  // namespace
}  // namespace corvane::talvenor::server::testing
