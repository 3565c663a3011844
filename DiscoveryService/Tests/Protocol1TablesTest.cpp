// The rules of the protocol-1 service's bounded tables, one by one: how a
// full table is shared between peer addresses (AddressShares), how drops
// are summed up for the log (EvictionTally), and which connection a full
// listener closes (Protocol1SlotChooser).
#include <gtest/gtest.h>

#include <string>

#include "AddressShares.h"
#include "Protocol1SlotChooser.h"
#include "Scheduler.h"
#include "TestWait.h"

namespace corvane::talvenor::server {
namespace {

constexpr uint32_t kA = 0x0A000001;
constexpr uint32_t kB = 0x0A000002;
constexpr uint32_t kC = 0x0A000003;

UUID Key(uint32_t n) { return UUID(n, 0, 0x4000, 0x8000000000000000ull); }

TEST(AddressSharesTest, HoldingsFollowEveryEntryAndAnAddressHoldingNothingIsForgotten) {
  AddressShares shares(10);
  shares.Set(Key(1), kA, 3);
  shares.Set(Key(2), kA, 4);
  shares.Set(Key(3), kB, 1);
  EXPECT_EQ(7u, shares.Held(kA));
  EXPECT_EQ(1u, shares.Held(kB));
  // Two holders and a newcomer: the table over three.
  EXPECT_EQ(3u, shares.FairPart(kC));
  EXPECT_EQ(5u, shares.FairPart(kA));
  // A changed amount replaces the old one; a move counts under the new address.
  shares.Set(Key(1), kA, 1);
  EXPECT_EQ(5u, shares.Held(kA));
  shares.Set(Key(3), kA, 2);
  EXPECT_EQ(7u, shares.Held(kA));
  EXPECT_EQ(0u, shares.Held(kB));
  EXPECT_EQ(10u, shares.FairPart(kA));
  shares.Remove(Key(99));
  shares.Remove(Key(1));
  shares.Remove(Key(2));
  shares.Remove(Key(3));
  EXPECT_EQ(0u, shares.Held(kA));
  EXPECT_EQ(10u, shares.FairPart(kB));
  UUID key;
  uint32_t address = 0;
  EXPECT_FALSE(shares.NewestOfLargest(kC, 0, &key, &address));
}

TEST(AddressSharesTest, TheNewestEntryOfTheLargestHolderGoesButNeverTheAsker) {
  AddressShares shares(10);
  shares.Set(Key(1), kA, 1);
  shares.Set(Key(2), kA, 1);
  shares.Set(Key(3), kA, 1);
  shares.Set(Key(4), kB, 1);
  UUID key;
  uint32_t address = 0;
  ASSERT_TRUE(shares.NewestOfLargest(kC, 1, &key, &address));
  EXPECT_EQ(Key(3), key);
  EXPECT_EQ(kA, address);
  // Refreshing an entry keeps its place in the order of arrival.
  shares.Set(Key(1), kA, 1);
  ASSERT_TRUE(shares.NewestOfLargest(kC, 1, &key, &address));
  EXPECT_EQ(Key(3), key);
  // Only an address holding more than `than` gives way.
  EXPECT_FALSE(shares.NewestOfLargest(kC, 3, &key, &address));
  // The largest is the asker itself: the next one down holds no more than it.
  EXPECT_FALSE(shares.NewestOfLargest(kA, 1, &key, &address));
  ASSERT_TRUE(shares.NewestOfLargest(kA, 0, &key, &address));
  EXPECT_EQ(Key(4), key);
  EXPECT_EQ(kB, address);
  shares.Clear();
  EXPECT_EQ(0u, shares.Held(kA));
  EXPECT_FALSE(shares.NewestOfLargest(kC, 0, &key, &address));
}

TEST(EvictionTallyTest, ALineShowsHowManyWereDroppedForWhomAndFromWhomThenStartsAfresh) {
  EvictionTally tally;
  EXPECT_EQ("", tally.Take());
  tally.Note(kC, kA);
  tally.Note(kC, kA);
  tally.Note(kB, kA);
  EXPECT_EQ(3u, tally.Dropped());
  EXPECT_EQ("3 for 10.0.0.3 (2), 10.0.0.2 (1); from 10.0.0.1 (3)", tally.Take());
  EXPECT_EQ(0u, tally.Dropped());
  EXPECT_EQ("", tally.Take());
}

TEST(EvictionTallyTest, ManyAddressesAreNamedUpToABoundAndTheRestCountedTogether) {
  EvictionTally tally;
  const uint32_t addresses = EvictionTally::kMaxAddresses + 44;
  for (uint32_t n = 0; n < addresses; ++n) tally.Note(0x0B000000 + n, kA);
  tally.Note(0x0B000000, kA);
  const std::string line = tally.Take();
  EXPECT_EQ(0u, line.find(std::to_string(addresses + 1) + " for 11.0.0.0 (2), 11.0.0.1 (1)")) << line;
  EXPECT_NE(std::string::npos, line.find(", others (" + std::to_string(addresses - EvictionTally::kNamed) + "); from "))
      << line;
  EXPECT_NE(std::string::npos, line.find("from 10.0.0.1 (" + std::to_string(addresses + 1) + ")")) << line;
}

// The scheduler's tick moves on: two uses are told apart.
void NextTick() {
  const uint64_t now = GetDefaultScheduler()->GetTickCount64();
  ASSERT_TRUE(test::WaitUntil([&] { return GetDefaultScheduler()->GetTickCount64() > now; }));
}

TEST(Protocol1SlotChooserTest, AmongTheLargestAddressTheOldestUnusedGoesThenTheLongestUnused) {
  Protocol1SlotChooser chooser;
  UUID chosen;
  EXPECT_FALSE(chooser.ChooseConnectionToClose(&chosen));
  chooser.Connected(Key(1), kA);
  chooser.Connected(Key(2), kA);
  chooser.Connected(Key(3), kA);
  chooser.Connected(Key(4), kB);
  chooser.Used(Key(1));
  // kB holds fewer: its unused connection is not a candidate.
  ASSERT_TRUE(chooser.ChooseConnectionToClose(&chosen));
  EXPECT_EQ(Key(2), chosen);
  // The choice closed nothing (its name is still listed): not chosen again.
  ASSERT_TRUE(chooser.ChooseConnectionToClose(&chosen));
  EXPECT_EQ(Key(3), chosen);
  chooser.Gone(Key(3));
  // kA and kB hold one each now: kB's never used one goes before kA's used one.
  ASSERT_TRUE(chooser.ChooseConnectionToClose(&chosen));
  EXPECT_EQ(Key(4), chosen);
  chooser.Connected(Key(5), kA);
  chooser.Used(Key(5));
  NextTick();
  chooser.Used(Key(1));
  ASSERT_TRUE(chooser.ChooseConnectionToClose(&chosen));
  EXPECT_EQ(Key(5), chosen);
  chooser.Clear();
  EXPECT_FALSE(chooser.ChooseConnectionToClose(&chosen));
}

TEST(Protocol1SlotChooserTest, UseOfAnUnknownNameChangesNothingAndTheOldestIsForgottenPastTheBound) {
  Protocol1SlotChooser chooser;
  chooser.Used(Key(7));
  UUID chosen;
  EXPECT_FALSE(chooser.ChooseConnectionToClose(&chosen));
  for (uint32_t n = 1; n <= Protocol1SlotChooser::kMaxSlots + 1; ++n) chooser.Connected(Key(n), kA);
  ASSERT_TRUE(chooser.ChooseConnectionToClose(&chosen));
  EXPECT_EQ(Key(2), chosen);
}

}  // namespace
}  // namespace corvane::talvenor::server
