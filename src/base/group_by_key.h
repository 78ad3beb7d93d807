// Groups a sequence by a key: each key maps to its items in encounter order. Groups are kept in
// the order in which their keys were first met, so iteration is the same in every run; lookup
// goes through the fixed word hash of the key.
#pragma once

#include <cstddef>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/word_hash.h"

namespace base {

template <class K, class V>
class Groups {
 public:
  using Group = std::pair<K, std::vector<V>>;

  // The group of the key, started empty when the key is new.
  std::vector<V>& operator[](const K& key) {
    const auto [it, inserted] = index_.try_emplace(key, groups_.size());
    if (inserted) groups_.push_back({key, {}});
    return groups_[it->second].second;
  }

  const std::vector<V>* find(const K& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &groups_[it->second].second;
  }

  std::size_t size() const { return groups_.size(); }
  auto begin() const { return groups_.begin(); }
  auto end() const { return groups_.end(); }

 private:
  std::unordered_map<K, std::size_t, WordHash> index_;
  std::vector<Group> groups_;
};

template <class K, class V, class Items, class KeyOf>
Groups<K, V> group_by_key(Items&& items, KeyOf key_of) {
  Groups<K, V> groups;
  for (auto&& item : items) {
    std::vector<V>& group = groups[key_of(item)];
    if constexpr (std::is_lvalue_reference_v<Items>) {
      group.push_back(V(item));
    } else {
      group.push_back(V(std::move(item)));
    }
  }
  return groups;
}

}  // namespace base
