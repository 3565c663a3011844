/*
 * Exercises the scheduler's native worker threads, the corvane::Thread wrapper, timers and stack
 * traces, checking each by counters polled with WaitUntil. Probe is the runnable handed to
 * Scheduler::Thread: it counts OnStart, Run and OnStop calls, records the thread it started on,
 * and lets a test hold a chosen pass on an event so that wakes, stops or clock changes land
 * mid-pass. The calling order is always CreateThread, then ThreadStart, then Wake, Stop,
 * RequestStop or Terminate, and many tests restart the same object. Ticker plays the same role for
 * timers, logging each tick's start time.
 */
#include "Thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Linux/PlatformThread.h"
#include "Result.h"
#include "Scheduler.h"
#include "TestLogCapture.h"
#include "TestThread.h"
#include "TestWait.h"
#include "Timer.h"

namespace corvane {
namespace {

using test::ScopedCapture;
using test::WaitUntil;
using SteadyClock = std::chrono::steady_clock;

Scheduler* S() { return GetDefaultScheduler(); }

// A runnable whose passes the test can count and hold.
class Probe : public Scheduler::Runnable {
 public:
  // startOk_ becomes OnStart's result; false makes the thread skip every pass and OnStop, as
  // OnStartFalseSkipsTheLoopAndOnStop checks.
  explicit Probe(bool startOk = true) : startOk_(startOk) {}
  // destroyed_ is set only by tests that hand ownership to the thread, so this counter shows
  // whether the thread deleted the runnable.
  ~Probe() override {
    if (destroyed_) destroyed_->fetch_add(1);
  }

  bool OnStart() override {
    starts.fetch_add(1);
    // Overwritten on every start, so after a Stop it names the native thread of the latest cycle.
    threadId.store(CurrentThreadId());
    return startOk_;
  }
  bool Run() override {
    // The counter is bumped before onPass runs, so n is 1-based: the first pass sees n == 1.
    const int n = passes.fetch_add(1) + 1;
    if (onPass) return onPass(n);
    // With no onPass a pass returns false, so the thread sleeps until the next Wake.
    return false;
  }
  bool OnStop() override {
    stops.fetch_add(1);
    return true;
  }

  std::atomic<int> starts{0};
  std::atomic<int> passes{0};
  std::atomic<int> stops{0};
  std::atomic<uint32_t> threadId{0};
  // Runs on the thread in each pass; its result is Run's.
  std::function<bool(int)> onPass;
  std::atomic<int>* destroyed_ = nullptr;

 private:
  const bool startOk_;
};

// One pass runs on start; the thread then sleeps until Wake, and each Wake yields exactly one more
// pass.
TEST(ThreadTest, RunsAPassThenSleepsUntilWoken) {
  Probe probe;
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
  EXPECT_FALSE(t->IsRunning());
  t->ThreadStart(kInfinite);
  EXPECT_TRUE(t->IsRunning());
  EXPECT_EQ(probe.starts.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == 1; }));
  t->Wake();
  ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == 2; }));
  // Starting a running thread does nothing.
  t->ThreadStart(kInfinite);
  EXPECT_EQ(probe.starts.load(), 1);
  EXPECT_EQ(t->Stop(), Result_Ok);
  EXPECT_FALSE(t->IsRunning());
  EXPECT_EQ(probe.stops.load(), 1);
  EXPECT_EQ(probe.passes.load(), 2);
  EXPECT_EQ(t->GetRunnable(), &probe);
}

TEST(ThreadTest, RunReturningTrueLoopsWithoutWaking) {
  Probe probe;
  // Passes 1 to 99 return true and loop at once; pass 100 returns false, so the count settles at
  // exactly 100.
  probe.onPass = [](int n) { return n < 100; };
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
  t->ThreadStart(kInfinite);
  ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == 100; }));
  t->Stop();
  EXPECT_EQ(probe.passes.load(), 100);
}

TEST(ThreadTest, OnStartFalseSkipsTheLoopAndOnStop) {
  Probe probe(false);
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
  t->ThreadStart(kInfinite);  // returns: the started signal is still given
  EXPECT_EQ(probe.starts.load(), 1);
  EXPECT_TRUE(t->IsRunning());  // until it is stopped
  t->Wake();
  t->Stop();
  EXPECT_FALSE(t->IsRunning());
  EXPECT_EQ(probe.passes.load(), 0);
  EXPECT_EQ(probe.stops.load(), 0);
}

// Pass 2 is held on the gate while 100 wakes arrive; they must merge into one pending wake, so
// exactly one further pass runs and the total is 3, not 102.
TEST(ThreadTest, WakeStormCausesAtMostOneExtraPass) {
  Probe probe;
  std::unique_ptr<Scheduler::Event> inPass(S()->CreateEvent(false, false));
  std::unique_ptr<Scheduler::Event> gate(S()->CreateEvent(false, false));
  // Pass 2 is the one started by the single Wake below.
  probe.onPass = [&](int n) {
    if (n == 2) {
      inPass->Set();
      gate->Wait(10000);
    }
    return false;
  };
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
  t->ThreadStart(kInfinite);
  ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == 1; }));
  t->Wake();
  ASSERT_TRUE(inPass->Wait(10000));
  for (int i = 0; i < 100; ++i) t->Wake();
  gate->Set();
  ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() >= 3; }));
  t->Stop();
  EXPECT_EQ(probe.passes.load(), 3);
}

TEST(ThreadTest, StartStopCyclesRunTheWholeLifecycleEachTime) {
  Probe probe;
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
  // Each cycle must rerun OnStart, clear the stop request and run one pass, so every counter
  // equals the cycle number.
  for (int cycle = 1; cycle <= 25; ++cycle) {
    t->ThreadStart(kInfinite);
    ASSERT_TRUE(t->IsRunning());
    ASSERT_FALSE(t->IsStopRequested());
    ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == cycle; }));
    ASSERT_EQ(t->Stop(), Result_Ok);
    ASSERT_FALSE(t->IsRunning());
    ASSERT_TRUE(t->IsStopRequested());
    ASSERT_EQ(probe.starts.load(), cycle);
    ASSERT_EQ(probe.stops.load(), cycle);
  }
}

// Native threads are pooled: a stopped worker's thread serves the next
// start, which must not inherit the old worker's identity; a forked child,
// which has none of the parent's parked threads, still starts workers.
TEST(ThreadTest, NativeThreadsAreReusedWithoutTheirOldIdentity) {
  std::set<uint32_t> ids;
  std::unique_ptr<Scheduler::Thread> previous;
  for (int cycle = 0; cycle < 20; ++cycle) {
    Probe probe;
    std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
    // Null on the first cycle, when no previous thread exists; the lambda guards with old &&.
    auto* old = dynamic_cast<platform::Thread*>(previous.get());
    std::atomic<bool> oldIsCurrent{false};
    probe.onPass = [&](int) {
      // Evaluated inside the new worker's pass: if a reused native thread kept the old worker's
      // identity, the old object would report itself current.
      oldIsCurrent.store(old && old->IsCurrent());
      return false;
    };
    t->ThreadStart(kInfinite);
    ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == 1; }));
    ASSERT_EQ(t->Stop(), Result_Ok);
    EXPECT_FALSE(oldIsCurrent.load());
    ids.insert(probe.threadId.load());
    previous = std::move(t);  // stopped; its probe goes, only its identity is asked
  }
  // Fewer than 20 distinct ids means at least one native thread served two cycles.
  EXPECT_LT(ids.size(), 20u) << "no native thread was reused";

#if !defined(__SANITIZE_THREAD__)  // threads after a multi-threaded fork are unsupported there
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // In the child only the forking thread exists, so the worker must get a fresh native thread;
  // _exit skips exit handlers and the test framework's teardown in the child.
  if (child == 0) {
    Probe probe;
    std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
    t->ThreadStart(kInfinite);
    const bool ran = WaitUntil([&] { return probe.passes.load() == 1; }, 5000);
    t->Stop();
    _exit(ran ? 0 : 1);
  }
  int status = -1;
  // Polls with WNOHANG for up to ten seconds; on timeout the child is killed and reaped so the
  // test neither hangs nor leaves a zombie.
  const bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 10000);
  if (!ended) kill(child, SIGKILL), waitpid(child, &status, 0);
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

TEST(ThreadTest, StopFromOtherThreadsWhileStartingIsSafe) {
  // Several controllers hammering one thread object: no double join, no
  // crash, and it ends stopped.
  Probe probe;
  probe.onPass = [](int) { return false; };
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
  std::vector<test::ScopedThread> controllers;
  for (int c = 0; c < 4; ++c) {
    controllers.emplace_back([&, c] {
      for (int i = 0; i < 50; ++i) {
        // Controllers start out of phase: at each step those with even c start while those with
        // odd c stop, so starts and stops overlap on the same object.
        if ((i + c) % 2 == 0) {
          t->ThreadStart(kInfinite);
        } else {
          t->Stop();
        }
        t->Wake();
      }
    });
  }
  for (auto& c : controllers) c.Join();
  t->Stop();
  EXPECT_FALSE(t->IsRunning());
  // Every start that ran OnStart must be matched by exactly one OnStop.
  EXPECT_EQ(probe.starts.load(), probe.stops.load());
}

TEST(ThreadTest, StopOnItsOwnThreadLogsAndDoesNotWait) {
  ScopedCapture capture;
  Probe probe;
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
  std::atomic<int> stopResult{1};
  probe.onPass = [&](int) {
    // Stop from inside the pass cannot join its own thread; it logs, marks the stop request and
    // returns Result_Ok, and the loop ends after this pass.
    stopResult.store(t->Stop());
    return false;
  };
  t->ThreadStart(kInfinite);
  // The loop ends after that pass, with OnStop, on its own.
  ASSERT_TRUE(WaitUntil([&] { return probe.stops.load() == 1; }));
  EXPECT_EQ(stopResult.load(), Result_Ok);
  EXPECT_TRUE(capture->Has(Log_Severe, "stop called on the thread itself"));
  EXPECT_TRUE(t->IsStopRequested());
  EXPECT_EQ(t->Stop(), Result_Ok);  // the owner still joins it
  EXPECT_FALSE(t->IsRunning());
  EXPECT_EQ(probe.passes.load(), 1);
}

TEST(ThreadTest, DestroyedOnItsOwnThreadEndsWithoutTouchingTheRunnable) {
  ScopedCapture capture;
  auto* probe = new Probe();
  Scheduler::Thread* t = S()->CreateThread(probe, -1, false);
  std::unique_ptr<Scheduler::Event> done(S()->CreateEvent(true, false));
  probe->onPass = [&](int) {
    // Deleting the thread object from its own pass leaves the native thread detached; it logs and
    // must not reach OnStop on the runnable afterwards.
    delete t;
    // The worker would now go away with its thread object.
    done->Set();
    return false;
  };
  t->ThreadStart(kInfinite);
  ASSERT_TRUE(done->Wait(10000));
  EXPECT_TRUE(capture->Has(Log_Severe, "destroyed on its own thread"));
  // The detached thread ends without calling OnStop on the runnable.
  ASSERT_TRUE(WaitUntil([&] { return probe->passes.load() == 1; }));
  EXPECT_EQ(probe->stops.load(), 0);
  // The probe is not deleted here: the detached thread may still be
  // returning from its last pass. It is a deliberate, tiny leak of the test.
  static std::vector<std::unique_ptr<Probe>> keep;
  keep.emplace_back(probe);
}

TEST(ThreadTest, RequestStopEndsTheLoopWithoutWaiting) {
  Probe probe;
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
  t->ThreadStart(kInfinite);
  ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == 1; }));
  // RequestStop only flags and wakes the loop; the thread runs OnStop on its own, and Stop
  // afterwards just joins.
  t->RequestStop();
  EXPECT_TRUE(t->IsStopRequested());
  ASSERT_TRUE(WaitUntil([&] { return probe.stops.load() == 1; }));
  t->Stop();
  // A new start clears the request.
  t->ThreadStart(kInfinite);
  EXPECT_FALSE(t->IsStopRequested());
  ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == 2; }));
  t->Stop();
}

TEST(ThreadTest, DeleteRunnableOnExit) {
  std::atomic<int> destroyed{0};
  auto* probe = new Probe();
  probe->destroyed_ = &destroyed;
  // The third argument true hands the runnable to the thread, which deletes it by the time Stop
  // returns.
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(probe, -1, true));
  t->ThreadStart(kInfinite);
  t->Stop();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ThreadTest, StatusReportsIdTagAndBusyTime) {
  Probe probe;
  std::unique_ptr<Scheduler::Event> inPass(S()->CreateEvent(false, false));
  std::unique_ptr<Scheduler::Event> gate(S()->CreateEvent(false, false));
  probe.onPass = [&](int n) {
    if (n == 2) {
      inPass->Set();
      gate->Wait(10000);
    }
    return false;
  };
  // The platform type is needed for the tag, status and priority calls; owner deletes it through
  // the base class.
  auto* t = static_cast<platform::Thread*>(S()->CreateThread(&probe, -1, false));
  std::unique_ptr<Scheduler::Thread> owner(t);
  EXPECT_EQ(t->GetTag(), -1);
  t->SetTag(7);
  EXPECT_EQ(t->GetTag(), 7);
  t->ThreadStart(kInfinite);
  ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == 1; }));
  uint64_t id = 0, busy = 99;
  std::string trace;
  // Idle between passes.
  ASSERT_TRUE(WaitUntil([&] {
    t->GetStatus(&id, &busy, &trace);
    return busy == 0;
  }));
  EXPECT_EQ(id, probe.threadId.load());
  EXPECT_EQ(trace, "trace not available");
  t->Wake();
  ASSERT_TRUE(inPass->Wait(10000));
  // Advancing test time by 5000 ms while pass 2 is held makes the busy time at least 5000; the
  // offset is reset at once so later tests see real time.
  GetDefaultScheduler()->AdvanceTestTimeMs(5000);
  t->GetStatus(nullptr, &busy, nullptr);
  GetDefaultScheduler()->SetTestTimeOffsetMs(0);
  EXPECT_GE(busy, 5000u);
  EXPECT_LT(busy, 60000u);
  // While running SetPriority returns nonzero, and after Stop it returns 0.
  EXPECT_NE(t->SetPriority(1), 0);
  gate->Set();
  t->Stop();
  EXPECT_EQ(t->SetPriority(1), 0);
}

TEST(ThreadTest, TerminateLetsTheThreadEndOnItsOwn) {
  Probe probe;
  std::unique_ptr<Scheduler::Thread> t(S()->CreateThread(&probe, -1, false));
  t->ThreadStart(kInfinite);
  ASSERT_TRUE(WaitUntil([&] { return probe.passes.load() == 1; }));
  // Terminate reports the thread stopped at once, yet the thread still finishes and runs OnStop by
  // itself.
  t->Terminate();
  EXPECT_FALSE(t->IsRunning());
  ASSERT_TRUE(WaitUntil([&] { return probe.stops.load() == 1; }));
}

// ---- corvane::Thread ----

class Worker final : public Thread {
 public:
  // Stopping here joins the thread before the counters it writes are destroyed.
  ~Worker() override { Stop(); }
  bool ThreadFunc() override {
    // Records whether ThreadFunc runs on this wrapper's own scheduler thread.
    onThread.store(IsCurrentThread(GetSchedulerThread()));
    passes.fetch_add(1);
    return false;
  }
  bool OnStart() override {
    started.fetch_add(1);
    return true;
  }
  bool OnStop() override {
    stopped.fetch_add(1);
    return true;
  }
  std::atomic<int> passes{0}, started{0}, stopped{0};
  std::atomic<bool> onThread{false};
};

TEST(ThreadTest, WorkerForwardsToItsThread) {
  Worker w;
  EXPECT_FALSE(w.IsRunning());
  w.Start(kInfinite);
  EXPECT_TRUE(w.IsRunning());
  ASSERT_TRUE(WaitUntil([&] { return w.passes.load() == 1; }));
  EXPECT_TRUE(w.onThread.load());
  EXPECT_FALSE(IsCurrentThread(w.GetSchedulerThread()));
  w.Wake();
  ASSERT_TRUE(WaitUntil([&] { return w.passes.load() == 2; }));
  EXPECT_EQ(w.Stop(), Result_Ok);
  EXPECT_EQ(w.started.load(), 1);
  EXPECT_EQ(w.stopped.load(), 1);
  // Counters are not reset by Stop, so the restarted worker's first pass is the third.
  w.Start(kInfinite);
  ASSERT_TRUE(WaitUntil([&] { return w.passes.load() == 3; }));
  // The destructor stops it.
}

// ---- timers ----

class Ticker : public ITimer::ITimerCallback {
 public:
  // Start times go under the mutex because tests read them after the timer is released.
  void TimerCallback() override {
    const int n = ticks.fetch_add(1) + 1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      starts.push_back(SteadyClock::now());
    }
    if (onTick) onTick(n);
  }
  std::atomic<int> ticks{0};
  std::function<void(int)> onTick;
  std::mutex mutex;
  std::vector<SteadyClock::time_point> starts;
};

TEST(TimerTest, StartResults) {
  ITimer* raw = nullptr;
  ASSERT_EQ(CreateTimer(&raw), Result_Ok);
  RefPtr<ITimer> timer(raw, false);
  EXPECT_EQ(timer->GetRefCount(), 1);
  // A null callback is rejected; a second Start on a started timer gives
  // Result_AlreadyInitialized. A third argument of 1 yields one tick and 0 keeps ticking, as the
  // tests below show.
  EXPECT_EQ(timer->Start(10, nullptr, 0), Result_InvalidArgument);
  Ticker ticker;
  EXPECT_EQ(timer->Start(1000000, &ticker, 1000000), Result_Ok);
  EXPECT_EQ(timer->Start(10, &ticker, 0), Result_AlreadyInitialized);
  // A null out-pointer cannot receive a timer, so creation fails.
  EXPECT_EQ(S()->CreateTimer(nullptr), Result_Fail);
}

TEST(TimerTest, PeriodicTicks) {
  Ticker ticker;
  ITimer* raw = nullptr;
  ASSERT_EQ(S()->CreateTimer(&raw), Result_Ok);
  RefPtr<ITimer> timer(raw, false);
  ASSERT_EQ(timer->Start(2, &ticker, 0), Result_Ok);
  ASSERT_TRUE(WaitUntil([&] { return ticker.ticks.load() >= 10; }));
  timer.Reset();  // stops and joins
  const int after = ticker.ticks.load();
  EXPECT_GE(after, 10);
}

TEST(TimerTest, OneShotTicksOnce) {
  Ticker ticker;
  ITimer* raw = nullptr;
  ASSERT_EQ(CreateTimer(&raw), Result_Ok);
  RefPtr<ITimer> timer(raw, false);
  ASSERT_EQ(timer->Start(0, &ticker, 1), Result_Ok);
  ASSERT_TRUE(WaitUntil([&] { return ticker.ticks.load() >= 1; }));
  // Once Reset has joined the timer, no second tick may have come.
  timer.Reset();
  EXPECT_EQ(ticker.ticks.load(), 1);
}

// A callback that runs for several periods makes the ticks it covers be
// skipped: afterwards the timer goes on at its period, with no burst of
// queued ticks.
TEST(TimerTest, TicksDuringASlowCallbackAreSkippedNotQueued) {
  // Tick 2 stalls for 6 periods (120 ms); a burst is counted as ticks starting within 10 ms after
  // the stall ends.
  constexpr int kPeriodMs = 20;
  Ticker ticker;
  std::unique_ptr<Scheduler::Event> neverSet(S()->CreateEvent(false, false));
  SteadyClock::time_point slowEnd;
  ticker.onTick = [&](int n) {
    if (n == 2) {
      neverSet->Wait(6 * kPeriodMs);  // the slow callback itself
      slowEnd = SteadyClock::now();
    }
  };
  ITimer* raw = nullptr;
  ASSERT_EQ(CreateTimer(&raw), Result_Ok);
  RefPtr<ITimer> timer(raw, false);
  ASSERT_EQ(timer->Start(kPeriodMs, &ticker, 0), Result_Ok);
  ASSERT_TRUE(WaitUntil([&] { return ticker.ticks.load() >= 5; }));
  timer.Reset();
  std::lock_guard<std::mutex> lock(ticker.mutex);
  int burst = 0;
  for (const auto& start : ticker.starts) {
    // slowEnd is written on the timer thread; reading it here is ordered after Reset joined that
    // thread.
    if (start >= slowEnd && start < slowEnd + std::chrono::milliseconds(kPeriodMs / 2)) ++burst;
  }
  // Queued ticks would all start at once after the slow one (about five).
  EXPECT_LE(burst, 2);
}

// Timers do not share a thread: while one timer's callback is stuck, another
// timer keeps ticking.
TEST(TimerTest, OneTimersSlowCallbackDoesNotDelayAnother) {
  Ticker slow, fast;
  std::unique_ptr<Scheduler::Event> inSlow(S()->CreateEvent(true, false));
  std::unique_ptr<Scheduler::Event> gate(S()->CreateEvent(true, false));
  std::atomic<bool> slowReturned{false};
  slow.onTick = [&](int) {
    inSlow->Set();
    gate->Wait(10000);
    slowReturned.store(true);
  };
  ITimer* raw = nullptr;
  ASSERT_EQ(CreateTimer(&raw), Result_Ok);
  RefPtr<ITimer> slowTimer(raw, false);
  ASSERT_EQ(CreateTimer(&raw), Result_Ok);
  RefPtr<ITimer> fastTimer(raw, false);
  ASSERT_EQ(slowTimer->Start(1, &slow, 0), Result_Ok);
  ASSERT_TRUE(inSlow->Wait(10000));
  // The fast timer starts only once the slow one is stuck in its callback, so its ticks prove it
  // does not share that thread.
  ASSERT_EQ(fastTimer->Start(1, &fast, 0), Result_Ok);
  const bool fastTicked = WaitUntil([&] { return fast.ticks.load() >= 5; });
  // Still inside the slow callback when the other timer had ticked.
  EXPECT_FALSE(slowReturned.load());
  // The gate is released before asserting, so the slow callback can return and Reset can join its
  // timer.
  gate->Set();
  EXPECT_TRUE(fastTicked);
  fastTimer.Reset();
  slowTimer.Reset();
  EXPECT_GE(slow.ticks.load(), 1);
}

TEST(TimerTest, DestroyWaitsForARunningCallback) {
  Ticker ticker;
  std::unique_ptr<Scheduler::Event> inCallback(S()->CreateEvent(true, false));
  std::unique_ptr<Scheduler::Event> gate(S()->CreateEvent(true, false));
  std::atomic<bool> callbackReturned{false};
  ticker.onTick = [&](int) {
    inCallback->Set();
    gate->Wait(10000);
    callbackReturned.store(true);
  };
  ITimer* timer = nullptr;
  ASSERT_EQ(CreateTimer(&timer), Result_Ok);
  ASSERT_EQ(timer->Start(1, &ticker, 0), Result_Ok);
  ASSERT_TRUE(inCallback->Wait(10000));
  std::atomic<bool> returnedFirst{true};
  std::atomic<bool> releasing{false};
  test::ScopedThread destroyer([&] {
    releasing.store(true);
    timer->Release();
    // Read right after Release returns: true means Release waited for the held callback to finish.
    returnedFirst.store(callbackReturned.load());
  });
  ASSERT_TRUE(WaitUntil([&] { return releasing.load(); }));
  gate->Set();
  destroyer.Join();
  EXPECT_TRUE(returnedFirst.load());
}

TEST(TimerTest, DestroyedFromItsOwnCallbackDoesNotHang) {
  ScopedCapture capture;
  Ticker ticker;
  ITimer* timer = nullptr;
  ASSERT_EQ(CreateTimer(&timer), Result_Ok);
  std::unique_ptr<Scheduler::Event> released(S()->CreateEvent(true, false));
  ticker.onTick = [&](int n) {
    if (n == 1) {
      // Releasing the last reference from inside the callback cannot join its own thread; it logs
      // and must still return.
      timer->Release();
      released->Set();
    }
  };
  ASSERT_EQ(timer->Start(1, &ticker, 0), Result_Ok);
  ASSERT_TRUE(released->Wait(10000));
  EXPECT_TRUE(capture->Has(Log_Severe, "Timer destroyed from its own callback"));
}

// ---- stack trace ----

TEST(StackTraceTest, NamesTheCallerAndFollowsTheLayout) {
  std::string trace;
  // The layout checked here is a header "stack trace for thread <id> has <n> frames", then frames
  // indented with two spaces, then a blank line at the end.
  S()->GetStackTrace(&trace);
  const std::string head = "stack trace for thread " + std::to_string(CurrentThreadId()) + " has ";
  ASSERT_EQ(trace.rfind(head, 0), 0u) << trace;
  const size_t framesAt = trace.find(" frames\n");
  ASSERT_NE(framesAt, std::string::npos);
  // The count sits between the header and " frames\n"; for example "...has 12 frames\n" parses to
  // 12.
  const int frames = std::stoi(trace.substr(head.size(), framesAt - head.size()));
  EXPECT_GT(frames, 2);
  EXPECT_LE(frames, 1024);
  EXPECT_EQ(trace.substr(trace.size() - 2), "\n\n");
  EXPECT_NE(trace.find("  "), std::string::npos);
  // Functions with external linkage are named (the test's own body lives in
  // an anonymous namespace and shows as an address).
  EXPECT_NE(trace.find("corvane::DefaultScheduler::GetStackTrace"), std::string::npos) << trace;
  EXPECT_NE(trace.find("testing::Test::Run()"), std::string::npos) << trace;
}

}  // namespace
}  // namespace corvane
