// The runtime's model loader: the registered bytes are read as an IR when they begin as one
// (a damaged IR file fails with the reader's error); a model that is not yet an EDF, or not an
// IR at all, is compiled through the compiler executable; the EDF graph becomes a sprint and its
// sequential form, and every request runs through that sprint. A model of host nodes alone
// needs no device; one with NPU nodes is built for the core of the first device of the
// runtime it is registered with, or, when the runtime names none, of the first NPU device the
// environment names (VELMORA_DEVICES, NPU_DEVNAME).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "compiler/bridge.h"
#include "rt-common/model_io_metadata.h"
#include "rt-core/model.h"

namespace npu_ir {
struct EdfGraph;
}  // namespace npu_ir

namespace rt_core {

class IrModelLoader final : public ModelLoader {
 public:
  explicit IrModelLoader(compiler::BridgeSettings bridge = {}) : bridge_(bridge) {}
  base::Result<std::shared_ptr<const Model>, RuntimeCoreError> load(const ModelRecord& record,
                                                                    const SessionSettings& settings) const override;

 private:
  compiler::BridgeSettings bridge_;
};

// The interface of an EDF graph: its inputs and outputs in order, each described by its
// placeholder (name when it has one, sizes, element type, the element strides of a layout that
// is not row-major, and the byte size of its host buffer when the layout is not dense), named
// inputs and outputs by position and index.
// "no tensor exists for {index}" for an input or output without a placeholder.
base::Result<rt_common::ModelIoMetadata, std::string> io_metadata_of(const npu_ir::EdfGraph& graph);

}  // namespace rt_core
