// Export of a frame through the Arrow C data interface: one struct array whose children are
// the columns, and its schema. The buffers are the columns' own (no copy); the exported
// structures keep the columns alive until the consumer releases them.
#pragma once

#include <cstdint>

#include "telemetry/frame/frame.h"

// The structures of the Arrow C data interface, as its ABI fixes them.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

namespace telemetry::frame {

// Fills `schema` and `array` (whose contents are overwritten) with the frame as a struct
// array of nullable fields: Int64 "l", Float64 "g", String as 64-bit-offset UTF-8 "U".
void export_frame(const Frame& frame, ArrowSchema& schema, ArrowArray& array);

}  // namespace telemetry::frame
