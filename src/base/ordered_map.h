// Maps and sets that iterate in insertion order: the entries in a vector, a hash index from
// key to position beside it. Lookup, insertion and removal of the last entry are O(1);
// removing another entry keeps the order and costs O(n).
//
//   base::OrderedMap<std::string, Device> devices;
//   devices.insert("dev1", device);      // {entry, inserted}; an existing entry is kept
//   for (const auto& [key, value] : devices) ...
#pragma once

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace base {

namespace ordered_table {

// The vector of entries and the index, over an entry type whose key `KeyOf` gives.
template <class Key, class Entry, class KeyOf, class Hash>
class Table {
 public:
  using const_iterator = typename std::vector<Entry>::const_iterator;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const Entry& operator[](std::size_t position) const { return entries_[position]; }
  const Entry& back() const { return entries_.back(); }

  void reserve(std::size_t count) {
    entries_.reserve(count);
    index_.reserve(count);
  }
  void clear() noexcept {
    entries_.clear();
    index_.clear();
  }

  bool contains(const Key& key) const { return index_.contains(key); }
  // The insertion position of the key, or nothing.
  std::optional<std::size_t> position(const Key& key) const {
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }

  // The last entry, taken out; nothing when empty.
  std::optional<Entry> pop_back() {
    if (entries_.empty()) return std::nullopt;
    std::optional<Entry> last(std::move(entries_.back()));
    entries_.pop_back();
    index_.erase(KeyOf()(*last));
    return last;
  }

  // Removes the key's entry, keeping the order of the others; false when it is absent.
  bool erase(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return false;
    const std::size_t position = found->second;
    index_.erase(found);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    for (std::size_t i = position; i < entries_.size(); ++i) index_[KeyOf()(entries_[i])] = i;
    return true;
  }

  friend bool operator==(const Table& a, const Table& b) { return a.entries_ == b.entries_; }

 protected:
  // The entry of `key`, made by `make` when absent; with whether it was made.
  template <class Make>
  std::pair<Entry*, bool> emplace_with(const Key& key, Make&& make) {
    const auto [slot, inserted] = index_.try_emplace(key, entries_.size());
    if (!inserted) return {&entries_[slot->second], false};
    try {
      entries_.push_back(make());
    } catch (...) {
      index_.erase(slot);
      throw;
    }
    return {&entries_.back(), true};
  }
  Entry* find_entry(const Key& key) {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second];
  }
  const Entry* find_entry(const Key& key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second];
  }

 private:
  std::vector<Entry> entries_;
  boost::unordered_flat_map<Key, std::size_t, Hash> index_;
};

struct FirstOf {
  template <class Pair>
  const auto& operator()(const Pair& pair) const noexcept {
    return pair.first;
  }
};
struct Itself {
  template <class Key>
  const Key& operator()(const Key& key) const noexcept {
    return key;
  }
};

}  // namespace ordered_table

template <class Key, class Value, class Hash = boost::hash<Key>>
class OrderedMap : public ordered_table::Table<Key, std::pair<Key, Value>, ordered_table::FirstOf, Hash> {
 public:
  // The entry of the key; a present one is kept and `value` dropped.
  std::pair<std::pair<Key, Value>*, bool> insert(Key key, Value value) {
    return this->emplace_with(key, [&] { return std::pair<Key, Value>(std::move(key), std::move(value)); });
  }
  Value* find(const Key& key) {
    auto* entry = this->find_entry(key);
    return entry == nullptr ? nullptr : &entry->second;
  }
  const Value* find(const Key& key) const {
    const auto* entry = this->find_entry(key);
    return entry == nullptr ? nullptr : &entry->second;
  }
};

template <class Key, class Hash = boost::hash<Key>>
class OrderedSet : public ordered_table::Table<Key, Key, ordered_table::Itself, Hash> {
 public:
  // False when the key was present; its position is kept.
  bool insert(Key key) {
    return this->emplace_with(key, [&] { return std::move(key); }).second;
  }
};

}  // namespace base
