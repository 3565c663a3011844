// The held-bytes budget's bookkeeping: what it totals, when it sheds and
// what it forgets. Which holder goes first is its own contract and tested
// with the transports that use it.
#include <gtest/gtest.h>

#include "TransportHeldBytes.h"

namespace corvane {
namespace {

struct Holder final : HeldBytesBudget::Holder {
  void Shed() override { ++sheds; }
  int sheds = 0;
};

TEST(HeldBytesBudgetRulesTest, TheTotalFollowsEverySetAndRemovalForgetsAHolder) {
  HeldBytesBudget budget(100);
  Holder a, b;
  budget.Set(&a, 30);
  budget.Set(&b, 40);
  EXPECT_EQ(70u, budget.Total());
  budget.Set(&a, 10);
  EXPECT_EQ(50u, budget.Total());
  budget.Set(&a, 0);
  EXPECT_EQ(40u, budget.Total());
  budget.Remove(&b);
  budget.Remove(&b);
  EXPECT_EQ(0u, budget.Total());
  EXPECT_EQ(0, a.sheds + b.sheds);
  EXPECT_EQ(100u, budget.Limit());
}

TEST(HeldBytesBudgetRulesTest, PassingTheLimitShedsOnceAndAShedHolderCountsUntilItLetsGo) {
  HeldBytesBudget budget(100);
  Holder a, b;
  budget.Set(&a, 60, HeldBytesBudget::Kind::kUnfinished);
  budget.Set(&b, 30);
  EXPECT_EQ(0, a.sheds + b.sheds);
  budget.Set(&b, 50);
  EXPECT_EQ(1, a.sheds + b.sheds);
  // Still counted while it holds its bytes, and not shed a second time.
  EXPECT_EQ(110u, budget.Total());
  const int shedBefore = a.sheds + b.sheds;
  budget.Set(&b, 50);
  EXPECT_EQ(shedBefore, a.sheds + b.sheds);
  // Removal lets go of its bytes; nothing is shed for it afterwards.
  Holder* shed = a.sheds ? &a : &b;
  budget.Remove(shed);
  EXPECT_LE(budget.Total(), 60u);
  EXPECT_EQ(1, a.sheds + b.sheds);
}

}  // namespace
}  // namespace corvane
