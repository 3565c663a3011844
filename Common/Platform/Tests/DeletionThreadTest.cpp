/*
 * Tests for handing objects whose reference count has reached zero to a single deletion thread,
 * which destroys them. Tracked's destructor records its producer, sequence number and the
 * destroying thread under g_mutex, then counts itself in g_destroyed. These are globals because
 * destruction happens on another thread, and SetUp clears them. onDestroy lets a test stall the
 * deletion thread or queue more work from it.
 */
#include "DeletionThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Scheduler.h"
#include "TestLogCapture.h"
#include "TestThread.h"
#include "TestWait.h"

namespace corvane {
namespace {

using test::WaitUntil;

struct Record {
  int producer;
  int seq;
  uint32_t threadId;
};

std::mutex g_mutex;
std::vector<Record> g_records;
std::atomic<int> g_destroyed{0};

class Tracked final : public IRefCountImpl {
 public:
  Tracked(int producer, int seq) : producer_(producer), seq_(seq) {}
  ~Tracked() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_records.push_back({producer_, seq_, CurrentThreadId()});
    }
    // The hook runs before the count goes up, so a WaitUntil on g_destroyed is not satisfied until
    // the hook has returned.
    if (onDestroy) onDestroy();
    g_destroyed.fetch_add(1);
  }
  std::function<void()> onDestroy;

 private:
  int producer_;
  int seq_;
};

class DeletionThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
    g_destroyed.store(0);
  }
};

// The queueing pattern: only the holder whose DecrementRef gave 0 queues.
void Drop(IRefCount* object) {
  // A new object starts with one reference, so one Drop takes it to 0.
  if (object->DecrementRef() == 0) DeleteOnDeletionThread(object);
}

TEST_F(DeletionThreadTest, EveryObjectOnceOnTheDeletionThreadInOrderPerProducer) {
  constexpr int kProducers = 6;
  constexpr int kObjects = 400;
  std::vector<test::ScopedThread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int i = 0; i < kObjects; ++i) Drop(new Tracked(p, i));
    });
  }
  for (auto& t : producers) t.Join();
  ASSERT_TRUE(WaitUntil([] { return g_destroyed.load() == kProducers * kObjects; }));
  const uint32_t deletionThread = DeletionThreadId();
  ASSERT_NE(deletionThread, 0u);
  std::lock_guard<std::mutex> lock(g_mutex);
  ASSERT_EQ(g_records.size(), static_cast<size_t>(kProducers * kObjects));
  std::vector<int> next(kProducers, 0);
  for (const Record& r : g_records) {
    EXPECT_EQ(r.threadId, deletionThread);
    // Each producer's objects must be destroyed in the order queued, with no gap or repeat.
    // Different producers may interleave freely.
    ASSERT_EQ(r.seq, next[r.producer]) << "producer " << r.producer;
    ++next[r.producer];
  }
}

TEST_F(DeletionThreadTest, ObjectStaysAliveUntilTheDeletionThreadDestroysIt) {
  std::unique_ptr<Scheduler::Event> gate(GetDefaultScheduler()->CreateEvent(true, false));
  std::unique_ptr<Scheduler::Event> blocking(GetDefaultScheduler()->CreateEvent(true, false));
  auto* blocker = new Tracked(0, 0);
  // The destructor parks the deletion thread on gate after signalling blocking, so anything queued
  // meanwhile cannot be destroyed yet.
  blocker->onDestroy = [&] {
    blocking->Set();
    gate->Wait(10000);
  };
  Drop(blocker);
  ASSERT_TRUE(blocking->Wait(10000));

  auto* object = new Tracked(1, 0);
  EXPECT_EQ(object->DecrementRef(), 0);
  EXPECT_EQ(object->GetRefCount(), 0);  // count 0, memory still there
  DeleteOnDeletionThread(object);
  EXPECT_EQ(g_destroyed.load(), 0);
  gate->Set();
  // Two objects: the blocker and the object queued behind it.
  ASSERT_TRUE(WaitUntil([] { return g_destroyed.load() == 2; }));
}

TEST_F(DeletionThreadTest, ADestructorMayQueueAnotherDeferredDeletion) {
  auto* inner = new Tracked(1, 0);
  auto* outer = new Tracked(0, 0);
  // inner is queued from the deletion thread itself while it is destroying outer; this must
  // neither deadlock nor lose inner.
  outer->onDestroy = [inner] { Drop(inner); };
  Drop(outer);
  ASSERT_TRUE(WaitUntil([] { return g_destroyed.load() == 2; }));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_records[0].producer, 0);
  EXPECT_EQ(g_records[1].producer, 1);
}

}  // namespace
}  // namespace corvane
