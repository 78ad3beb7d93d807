// The walk over an object's members in byte-wise ascending order of their names (bytes compared
// unsigned, a name before every longer name it begins), beside the document order that the
// tree keeps.
#pragma once

#include <boost/container/small_vector.hpp>

#include <vector>

#include "base/json_value.h"

namespace base::json {

std::vector<const Member*> members_in_key_order(const Object& object);

// Whether the document order already is the key order.
bool members_are_in_key_order(const Object& object) noexcept;

// Room for the members of most objects without an allocation.
using KeyOrder = boost::container::small_vector<const Member*, 16>;
void sort_in_key_order(const Object& object, KeyOrder& ordered);

// Calls `visit(member)` in key order until it returns false; false when it did. Without an
// allocation when the document order already is the key order.
template <class Visit>
bool for_each_member_in_key_order(const Object& object, Visit&& visit) {
  if (members_are_in_key_order(object)) {
    for (const Member& member : object) {
      if (!visit(member)) return false;
    }
    return true;
  }
  KeyOrder ordered;
  sort_in_key_order(object, ordered);
  for (const Member* member : ordered) {
    if (!visit(*member)) return false;
  }
  return true;
}

}  // namespace base::json
