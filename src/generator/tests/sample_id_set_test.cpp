#include "generator/scheduler/sample_id_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace generator {
namespace {

struct Pattern {
  std::string name;
  std::vector<std::uint64_t> ids;
};

// Id patterns that meet in the same slots (multiples of the table sizes, which pile up in one
// run and move when erased from its middle), ids in sequence, the free-slot marker 0 and the
// largest ids.
std::vector<Pattern> id_patterns() {
  std::vector<Pattern> patterns;
  Pattern sequence{"in sequence", {}};
  for (std::uint64_t id = 1; id <= 300; ++id) sequence.ids.push_back(id);
  patterns.push_back(sequence);
  Pattern colliding{"multiples of 16 and 64, near neighbours", {}};
  for (std::uint64_t k = 0; k < 40; ++k) {
    colliding.ids.push_back(16 * k + 3);
    colliding.ids.push_back(64 * k + 4);
    colliding.ids.push_back(64 * k + 5);
  }
  patterns.push_back(colliding);
  patterns.push_back({"zero and the largest ids", {0, 1, UINT64_MAX, UINT64_MAX - 15, UINT64_MAX - 1, 15, 16, 17}});
  return patterns;
}

// Random inserts and erasures against a std::set, through growth.
TEST(SampleIdSet, AgreesWithAnOrderedSetOverCollidingIds) {
  std::mt19937_64 random(83);
  for (const Pattern& pattern : id_patterns()) {
    SampleIdSet set;
    std::set<std::uint64_t> expected;
    for (int step = 0; step < 4000; ++step) {
      const std::uint64_t id = pattern.ids[random() % pattern.ids.size()];
      // More inserts than erasures at first, so the set grows, then the other way round.
      const bool insert = random() % 100 < (step < 2000 ? 65u : 35u);
      if (insert) {
        ASSERT_EQ(set.insert(id), expected.insert(id).second) << pattern.name << ", insert " << id;
      } else {
        ASSERT_EQ(set.erase(id), expected.erase(id) == 1) << pattern.name << ", erase " << id;
      }
      ASSERT_EQ(set.size(), expected.size()) << pattern.name;
      ASSERT_EQ(set.empty(), expected.empty()) << pattern.name;
      if (step % 50 == 0) {
        for (const std::uint64_t each : pattern.ids) {
          ASSERT_EQ(set.contains(each), expected.contains(each)) << pattern.name << ", id " << each;
        }
      }
    }
  }
}

// The values travel with their ids when erasures shift them back and growth places them anew.
TEST(SampleIdMap, AgreesWithAnOrderedMapOverCollidingIds) {
  std::mt19937_64 random(84);
  for (const Pattern& pattern : id_patterns()) {
    SampleIdMap<std::uint64_t> map;
    std::map<std::uint64_t, std::uint64_t> expected;
    for (std::uint64_t step = 0; step < 4000; ++step) {
      const std::uint64_t id = pattern.ids[random() % pattern.ids.size()];
      const std::uint64_t roll = random() % 100;
      if (roll < (step < 2000 ? 45u : 20u)) {
        ASSERT_EQ(map.insert(id, step), expected.emplace(id, step).second) << pattern.name << ", insert " << id;
      } else if (roll < 65) {
        map.insert_or_assign(id, step);
        expected.insert_or_assign(id, step);
      } else {
        ASSERT_EQ(map.erase(id), expected.erase(id) == 1) << pattern.name << ", erase " << id;
      }
      ASSERT_EQ(map.size(), expected.size()) << pattern.name;
      if (step % 50 == 0) {
        for (const std::uint64_t each : pattern.ids) {
          const auto want = expected.find(each);
          const std::uint64_t* got = map.find(each);
          ASSERT_EQ(got != nullptr, want != expected.end()) << pattern.name << ", id " << each;
          if (got != nullptr) ASSERT_EQ(*got, want->second) << pattern.name << ", id " << each;
        }
      }
    }
  }
}

}  // namespace
}  // namespace generator
