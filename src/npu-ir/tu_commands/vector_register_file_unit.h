// The vector register-file traffic of a tensor-unit command as the IR stores it: the load of
// the register file and the indexers that read from it and write into it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/tu_commands/register_file_records.h"

namespace npu_ir {

// The vector-engine module an indexer serves.
VL_ENUM_CLASS(IndexerModule, uint8_t, Tolvek, LogicAnd, LogicOr, LogicXor, LogicLshift, LogicRshift, FxpAdd, FxpLshift,
              FxpMul, FxpRshift, FpFma, FpFpu, FpExp, FpMul0, FpMul1, FpDiv, ClipAdd, ClipMin, ClipMax)

VL_ENUM_CLASS(ReadMode, uint8_t, ContiguousRead, BroadcastRead)

// `size` repetitions inserted at the projection axis `index`.
struct TileAxisSize {
  uint64_t index = 0;
  uint64_t size = 0;
  friend bool operator==(const TileAxisSize&, const TileAxisSize&) = default;
};
VL_RECORD(TileAxisSize, "TileAxisSize", index, size)

// Left out, "read_mode" is ContiguousRead and "tile_axis_size" empty.
struct VectorRegisterFileIndexer {
  Sequencer sequencer;
  IndexerModule indexer_module = IndexerModule::Tolvek;
  ReadMode read_mode = ReadMode::ContiguousRead;
  std::vector<TileAxisSize> tile_axis_size;
  friend bool operator==(const VectorRegisterFileIndexer&, const VectorRegisterFileIndexer&) = default;
};
VL_RECORD(VectorRegisterFileIndexer, "VectorRegisterFileIndexer", sequencer, indexer_module, read_mode, tile_axis_size)
VL_JSON_FIELD_RULES(VectorRegisterFileIndexer, base::json::defaulted("read_mode"),
                    base::json::defaulted("tile_axis_size"))

// A null read indexer is a position without one; both keys must be present.
struct VectorRegisterFileSequencer {
  std::vector<std::optional<VectorRegisterFileIndexer>> read_indexer;
  std::optional<VectorRegisterFileIndexer> write_indexer;
  friend bool operator==(const VectorRegisterFileSequencer&, const VectorRegisterFileSequencer&) = default;
};
VL_RECORD(VectorRegisterFileSequencer, "VectorRegisterFileSequencer", read_indexer, write_indexer)

struct LoadVectorRegisterFile {
  LoadRegisterFile load_register_file;
  friend bool operator==(const LoadVectorRegisterFile&, const LoadVectorRegisterFile&) = default;
};
VL_RECORD(LoadVectorRegisterFile, "LoadVectorRegisterFile", load_register_file)

struct VectorRegisterFileUnit {
  LoadVectorRegisterFile load_vector_register_file;
  VectorRegisterFileSequencer vector_register_file_sequencer;
  friend bool operator==(const VectorRegisterFileUnit&, const VectorRegisterFileUnit&) = default;
};
VL_RECORD(VectorRegisterFileUnit, "VectorRegisterFileUnit", load_vector_register_file, vector_register_file_sequencer)

}  // namespace npu_ir
