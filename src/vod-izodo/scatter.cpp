/*
 * Builds the bounds failure's text outside the sink's templates.
 */
#include "vod-izodo/scatter.h"

namespace vod_izodo {

void panic_scatter_index(size_t length, size_t index) {
  base::panic_index_out_of_bounds(std::to_string(length), std::to_string(index));
}

}  // namespace vod_izodo
