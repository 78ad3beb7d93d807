#include "base/json_key_order.h"

#include <algorithm>

namespace base::json {

bool members_are_in_key_order(const Object& object) noexcept {
  const Member* previous = nullptr;
  for (const Member& member : object) {
    if (previous != nullptr && !(previous->name < member.name)) return false;
    previous = &member;
  }
  return true;
}

namespace {

template <class Pointers>
void fill_in_key_order(const Object& object, Pointers& ordered) {
  ordered.reserve(object.size());
  for (const Member& member : object) ordered.push_back(&member);
  const auto by_name = [](const Member* a, const Member* b) { return a->name < b->name; };
  if (!std::is_sorted(ordered.begin(), ordered.end(), by_name)) std::sort(ordered.begin(), ordered.end(), by_name);
}

}  // namespace

std::vector<const Member*> members_in_key_order(const Object& object) {
  std::vector<const Member*> ordered;
  fill_in_key_order(object, ordered);
  return ordered;
}

void sort_in_key_order(const Object& object, KeyOrder& ordered) { fill_in_key_order(object, ordered); }

}  // namespace base::json
