// The walk over an object's members in byte-wise ascending order of their names (bytes compared
// unsigned, a name before every longer name it begins), beside the document order that the
// tree keeps.
#pragma once

#include <vector>

#include "base/json_value.h"

namespace base::json {

std::vector<const Member*> members_in_key_order(const Object& object);

// Whether the document order already is the key order.
bool members_are_in_key_order(const Object& object) noexcept;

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
  for (const Member* member : members_in_key_order(object)) {
    if (!visit(*member)) return false;
  }
  return true;
}

}  // namespace base::json
