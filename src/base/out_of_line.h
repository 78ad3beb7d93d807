// Large enumerations compile their reading, rendering and equality once. Instantiated where
// they are used, the reader of an enumeration of a few hundred kinds costs minutes and
// gigabytes of compiler memory in every translation unit that reads, renders or compares it;
// declared in the type and defined in one .cpp, it costs that once.
//
//   // op_payload.h
//   class OpPayload : public base::KindPayload<OpKind, AddOp, ..., ReshapeOp> {
//    public:
//     using KindPayload::KindPayload;
//     VL_OUT_OF_LINE(OpPayload)        // declares ==, the rendering and the reader
//   };
//
//   // op_payload.cpp, in the namespace of the type
//   #include "base/out_of_line_define.h"
//   VL_OUT_OF_LINE_DEFINE(OpPayload)   // defines them by the generic rules
//
// The type is a described record or enumeration (KindPayload, or a class derived from a
// std::variant of records) that declares no equality, rendering or reader of its own. The
// declarations are hidden friends, found only for the type itself, never for a payload that
// converts to it.
#pragma once

namespace base {

template <class T, class E>
class Result;
class DebugWriter;

namespace json {
class Value;
class ReadError;
template <class T>
struct Tag;
}  // namespace json

}  // namespace base

#define VL_OUT_OF_LINE(T)                                             \
  friend bool operator==(const T& a, const T& b);                     \
  friend bool debug_fmt(::base::DebugWriter& writer, const T& value); \
  friend ::base::Result<T, ::base::json::ReadError> read_json(const ::base::json::Value& value, ::base::json::Tag<T>);

// Copy, move and destruction compiled once. A class derived from a std::variant (or holding
// one) that most units copy or destroy declares them with VL_OUT_OF_LINE_SPECIAL_MEMBERS(T)
// and defines them in its .cpp with VL_OUT_OF_LINE_SPECIAL_MEMBERS_DEFINE(T): the variant's
// tables of copy, move and destruction functions are then emitted there, not in every unit
// that copies or destroys a value. Moves do not throw (the alternatives move without throwing).
#define VL_OUT_OF_LINE_SPECIAL_MEMBERS(T) \
  T(const T& other);                      \
  T(T&& other) noexcept;                  \
  T& operator=(const T& other);           \
  T& operator=(T&& other) noexcept;       \
  ~T();

#define VL_OUT_OF_LINE_SPECIAL_MEMBERS_DEFINE(T)     \
  T::T(const T& other) = default;                    \
  T::T(T&& other) noexcept = default;                \
  T& T::operator=(const T& other) = default;         \
  T& T::operator=(T&& other) noexcept = default;     \
  T::~T() = default;
