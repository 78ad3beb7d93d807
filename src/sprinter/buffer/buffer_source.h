// What hands out the buffer of a tensor that a supertask writes: each take gives a fresh
// buffer (a tensor pool reuses returned memory), or the allocation error.
#pragma once

#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/errors/buffer_errors.h"

namespace sprinter {

class BufferSource {
 public:
  virtual ~BufferSource() = default;
  virtual base::Result<Buffer, AllocError> take() const = 0;
};

}  // namespace sprinter
