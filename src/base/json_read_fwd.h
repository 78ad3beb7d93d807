// The names a type's header needs to declare its own stored-record reader
//   base::Result<T, base::json::ReadError> read_json(const base::json::Value&, base::json::Tag<T>);
// or its reader in place
//   std::optional<base::json::ReadError> read_json_into(const base::json::Value&, base::json::Tag<T>, T&);
// without the readers themselves (base/json_read.h), which the reader's definition includes.
#pragma once

namespace base::json {

class Value;
class ReadError;

// Selects the reader of T by argument-dependent lookup.
template <class T>
struct Tag {};

}  // namespace base::json
