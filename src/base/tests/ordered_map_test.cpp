/*
 * Checks that the insertion-ordered map and set keep entries in the order of their first
 * insertion, refuse duplicates, and still give the right lookups and positions after removals.
 */
#include "base/ordered_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

std::vector<std::string> keys_of(const OrderedMap<std::string, int>& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(OrderedMap, IteratesInInsertionOrderAndKeepsTheFirstValue) {
  OrderedMap<std::string, int> map;
  EXPECT_TRUE(map.insert("dev2", 2).second);
  EXPECT_TRUE(map.insert("dev10", 10).second);
  // Inserting under a key already present changes nothing: the pair returned holds the existing
  // entry, still 2 and not 99, and false.
  const auto [entry, inserted] = map.insert("dev2", 99);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(entry->second, 2);
  EXPECT_TRUE(map.insert("dev1", 1).second);
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"dev2", "dev10", "dev1"}));
  ASSERT_NE(map.find("dev10"), nullptr);
  EXPECT_EQ(*map.find("dev10"), 10);
  EXPECT_EQ(map.find("dev3"), nullptr);
  EXPECT_EQ(map.position("dev1"), 2u);
}

TEST(OrderedMap, EraseKeepsTheOrderAndTheIndexOfTheRest) {
  OrderedMap<std::string, int> map;
  for (int i = 0; i < 5; ++i) map.insert("k" + std::to_string(i), i);
  EXPECT_TRUE(map.erase("k1"));
  EXPECT_FALSE(map.erase("k1"));
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"k0", "k2", "k3", "k4"}));
  // k4 was inserted fifth, at position 4. Removing k1 moves it down to 3, and lookups by key must
  // follow that shift.
  EXPECT_EQ(map.position("k4"), 3u);
  EXPECT_EQ(*map.find("k3"), 3);
  // An erased key that comes back counts as new: it goes to the end, not to its old place.
  map.insert("k1", 11);
  EXPECT_EQ(map.back().first, "k1");
}

TEST(OrderedSet, PopBackTakesTheLastInsertedAndForgetsIt) {
  OrderedSet<int> set;
  for (const int id : {7, 3, 9}) EXPECT_TRUE(set.insert(id));
  EXPECT_FALSE(set.insert(3));
  EXPECT_EQ(set.pop_back(), 9);
  EXPECT_FALSE(set.contains(9));
  EXPECT_TRUE(set.insert(9));
  EXPECT_EQ(set.position(9), 2u);
  EXPECT_EQ(set.pop_back(), 9);
  EXPECT_EQ(set.pop_back(), 3);
  EXPECT_EQ(set.pop_back(), 7);
  EXPECT_EQ(set.pop_back(), std::nullopt);
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace base
