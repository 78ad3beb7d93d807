// The per-tensor tables of the low-level IR: hash maps keyed by tensor index, stored as objects
// whose member names are decimal indices ({"3": value, ...}; "+3", "003" and "-0" name indices
// too, a repeated index keeps the later value). Their order is the hash map's own.
#pragma once

#include <unordered_map>

#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir/operators/index_hash.h"

namespace npu_ir {

// The tables' hash; their stored keys also name index 0 by "-0", which the other index-keyed
// maps of the IR refuse.
struct TableIndexHash : IndexHash {
  static constexpr bool kReadsNegativeZeroKey = true;
};

template <class V>
using TensorKeyedMap = std::unordered_map<npu_ir_common::TensorIndex, V, TableIndexHash>;

}  // namespace npu_ir
