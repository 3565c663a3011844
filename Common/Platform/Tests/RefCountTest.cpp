/*
 * Exercises the intrusive reference count behind IRefCountImpl and the RefPtr holder built on it.
 * Every test object adds one to the shared g_deleted counter from its destructor, and the fixture
 * zeroes that counter before each test, so a test shows deletion by how far the counter has moved.
 * The single-threaded tests fix the return values of AddRef, TryAddRef, DecrementRef and Release,
 * the zero and below-zero cases, and how RefPtr construction, assignment, Attach, Detach and
 * Receive move references. Two threaded tests check that concurrent drops delete exactly once and
 * that a lock-guarded TryAddRef never raises a count back from zero.
 */
#include "RefCount.h"
#include "TestThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Atomic because in the threaded tests destructors can run on worker threads.
std::atomic<int> g_deleted{0};

class Counted : public IRefCountImpl {
 public:
  ~Counted() override { g_deleted.fetch_add(1); }
};

class RefCountTest : public ::testing::Test {
 protected:
  void SetUp() override { g_deleted.store(0); }
};

TEST_F(RefCountTest, OperationsReturnTheNewCount) {
  auto* p = new Counted();
  EXPECT_EQ(p->GetRefCount(), 1);
  EXPECT_EQ(p->AddRef(), 2);
  // On a live object TryAddRef behaves like AddRef and returns the new count, 3.
  EXPECT_EQ(p->TryAddRef(), 3);
  // DecrementRef lowers the count but never deletes, unlike Release at zero.
  EXPECT_EQ(p->DecrementRef(), 2);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_EQ(g_deleted.load(), 0);
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(g_deleted.load(), 1);
}

TEST_F(RefCountTest, ZeroCountIsNeitherRevivedNorDeletedByDecrement) {
  auto* p = new Counted();
  // Going from 1 to 0 through DecrementRef leaves the object alive, so the later calls on p here
  // are still valid.
  EXPECT_EQ(p->DecrementRef(), 0);
  EXPECT_EQ(g_deleted.load(), 0);
  // TryAddRef leaves a zero count at 0 and reports 0 instead of reviving it.
  EXPECT_EQ(p->TryAddRef(), 0);
  EXPECT_EQ(p->GetRefCount(), 0);
  // Over-release only drives the count negative.
  EXPECT_EQ(p->Release(), -1);
  EXPECT_EQ(g_deleted.load(), 0);
  EXPECT_EQ(p->TryAddRef(), 0);
  // Once the count has passed zero, Destroy is the only way the object is deleted.
  p->Destroy();
  EXPECT_EQ(g_deleted.load(), 1);
}

TEST_F(RefCountTest, DestroyDeletesWhateverTheCount) {
  auto* p = new Counted();
  p->AddRef();
  p->AddRef();
  // The count is 3 here, and Destroy deletes anyway.
  p->Destroy();
  EXPECT_EQ(g_deleted.load(), 1);
}

// Two counted interfaces on one object share one count.
class IFirst : public virtual IRefCount {
 public:
  virtual int First() = 0;
};
class ISecond : public virtual IRefCount {
 public:
  virtual int Second() = 0;
};
// IRefCount is a virtual base of both interfaces, so Both has one IRefCountImpl subobject, and
// calls through first and second touch the same counter.
class Both final : public IFirst, public ISecond, public virtual IRefCountImpl {
 public:
  ~Both() override { g_deleted.fetch_add(1); }
  int First() override { return 1; }
  int Second() override { return 2; }
};

TEST_F(RefCountTest, SeveralInterfacesShareOneCount) {
  auto* both = new Both();
  IFirst* first = both;
  ISecond* second = both;
  EXPECT_EQ(first->AddRef(), 2);
  EXPECT_EQ(second->GetRefCount(), 2);
  EXPECT_EQ(second->Release(), 1);
  // This Release goes through the other interface, reaches 0 and deletes the whole Both once.
  EXPECT_EQ(first->Release(), 0);
  EXPECT_EQ(g_deleted.load(), 1);
}

TEST_F(RefCountTest, RefPtrCountsAndAdopts) {
  auto* p = new Counted();
  {
    RefPtr<Counted> adopt(p, false);  // takes over the creator's reference
    EXPECT_EQ(p->GetRefCount(), 1);
    // true adds a reference, so the count goes from 1 to 2.
    RefPtr<Counted> added(p, true);
    EXPECT_EQ(p->GetRefCount(), 2);
    RefPtr<Counted> copy(added);
    EXPECT_EQ(p->GetRefCount(), 3);
    // A move hands over the reference without touching the count and leaves copy empty.
    RefPtr<Counted> moved(std::move(copy));
    EXPECT_EQ(p->GetRefCount(), 3);
    EXPECT_FALSE(copy);
    // Assigning what is already held changes nothing.
    moved = p;
    moved = moved;
    EXPECT_EQ(p->GetRefCount(), 3);
    moved.Reset();
    EXPECT_EQ(p->GetRefCount(), 2);
    // Detach returns the raw pointer together with added's reference, so the count stays 2 until
    // detached->Release() balances it.
    Counted* detached = added.Detach();
    EXPECT_EQ(detached, p);
    EXPECT_EQ(p->GetRefCount(), 2);
    detached->Release();
  }
  // At scope end adopt drops the last reference (1 to 0); added is empty after Detach and moved
  // after Reset, so p is deleted exactly once.
  EXPECT_EQ(g_deleted.load(), 1);
}

TEST_F(RefCountTest, AttachOfTheHeldPointerReleasesTheSurplus) {
  auto* p = new Counted();
  RefPtr<Counted> holder(p, false);
  p->AddRef();  // a reference the caller hands over
  // Attach adopts the caller's reference, and because p is already held the surplus is released,
  // taking the count from 2 to 1.
  holder.Attach(p);
  EXPECT_EQ(p->GetRefCount(), 1);
  holder.Reset();
  EXPECT_EQ(g_deleted.load(), 1);
}

TEST_F(RefCountTest, AssignAndAttachReleaseTheOldPointer) {
  auto* a = new Counted();
  auto* b = new Counted();
  RefPtr<Counted> holder(a, false);
  // Assigning a raw pointer adds a reference to b and releases a, whose only reference had been
  // adopted, so a is deleted.
  holder = b;  // b: 2, a released
  EXPECT_EQ(g_deleted.load(), 1);
  EXPECT_EQ(b->GetRefCount(), 2);
  b->Release();
  auto* c = new Counted();
  // Attach takes c without AddRef and releases the holder's reference to b, which was b's last, so
  // b is deleted.
  holder.Attach(c);
  EXPECT_EQ(g_deleted.load(), 2);
  EXPECT_EQ(c->GetRefCount(), 1);
  // Receive releases c, its only reference, and hands back the emptied slot for the caller to
  // fill.
  Counted** slot = holder.Receive();
  EXPECT_EQ(g_deleted.load(), 3);
  EXPECT_EQ(*slot, nullptr);
}

TEST_F(RefCountTest, ConcurrentAddRefReleaseEndsInOneDeletion) {
  constexpr int kThreads = 8;
  constexpr int kPairs = 20000;
  auto* p = new Counted();
  std::vector<test::ScopedThread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's reference is taken before the thread starts, so the count cannot reach 0 while
    // any thread still uses p.
    p->AddRef();  // each thread owns one reference and drops it at the end
    threads.emplace_back([p] {
      for (int i = 0; i < kPairs; ++i) {
        p->AddRef();
        p->Release();
      }
      p->Release();
    });
  }
  EXPECT_EQ(g_deleted.load(), 0);
  // From here the count stays above zero until the last thread's final Release.
  p->Release();  // the creator's reference
  for (auto& t : threads) t.Join();
  // Nine references in all (the creator's plus one per thread), and only the drop that reaches 0
  // deletes.
  EXPECT_EQ(g_deleted.load(), 1);
}

// A registry holds a weak pointer; the object's destructor unregisters under
// the registry lock. TryAddRef under that lock is the sanctioned weak-to-
// strong upgrade, and it must never revive an object whose count hit 0.
struct Registry {
  std::mutex mutex;
  // A weak pointer: it holds no reference and is cleared only by the destructor, under mutex.
  IRefCount* weak = nullptr;
};

class Registered final : public IRefCountImpl {
 public:
  explicit Registered(Registry* r) : registry_(r) {}
  // Because the registry entry is cleared under the mutex, a thread holding that mutex sees either
  // null or an object whose destructor cannot finish until the lock is let go.
  ~Registered() override {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    registry_->weak = nullptr;
    g_deleted.fetch_add(1);
  }

 private:
  Registry* registry_;
};

TEST_F(RefCountTest, TryAddRefRacingTheLastReleaseNeverRevives) {
  constexpr int kRounds = 2000;
  int upgraded = 0;
  for (int round = 0; round < kRounds; ++round) {
    Registry registry;
    auto* obj = new Registered(&registry);
    registry.weak = obj;
    // Both threads spin on go so they start close together and the release and the upgrade really
    // race.
    std::atomic<bool> go{false};
    int got = -1;
    test::ScopedThread releaser([&] {
      while (!go.load()) std::this_thread::yield();
      obj->Release();
    });
    test::ScopedThread upgrader([&] {
      while (!go.load()) std::this_thread::yield();
      IRefCount* strong = nullptr;
      {
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (registry.weak) {
          // A result of 0 means the releaser won; the object may already be in its destructor,
          // blocked on the mutex held here, so it must not be used further.
          got = registry.weak->TryAddRef();
          // Only a positive result means a reference was gained; it is released after the lock is
          // dropped, because that Release may delete and the destructor locks the same
          // non-recursive mutex.
          if (got > 0) strong = registry.weak;
        } else {
          got = 0;
        }
      }
      if (strong) strong->Release();
    });
    go.store(true);
    releaser.Join();
    upgrader.Join();
    ASSERT_GE(got, 0);
    // Starting from 1, the upgrader can only see 2 (it won) or 0 (it lost).
    ASSERT_NE(got, 1) << "a zero count was raised again";
    if (got > 0) ++upgraded;
    // Whichever thread drops the last reference deletes, so there is one deletion per round.
    ASSERT_EQ(g_deleted.load(), round + 1);
    ASSERT_EQ(registry.weak, nullptr);
  }
  // Both outcomes are legal; nothing to assert about their mix.
  (void)upgraded;
}

}  // namespace
}  // namespace corvane
