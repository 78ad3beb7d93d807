/*
 * Turns a dictionary of tensors into address ranges keyed by name; a failing call leaves by
 * exception and drops the partial map.
 */
#include "torch-gm-rs/fx/tensor_memory_reader.h"

#include <string>

#include "torch-gm-rs/internal/py_read.h"

namespace torch_gm_rs::fx {

TensorMemoryMap read_tensor_memory_map(PyObject* dict) {
  TensorMemoryMap map;
  py::for_each_item(dict, [&](PyObject* key, PyObject* tensor) {
    std::string name = py::text(key);
    const uint64_t storage_offset = py::to_u64(py::call_method(tensor, "storage_offset").get());
    const uint64_t element_size = py::to_u64(py::call_method(tensor, "element_size").get());
    const PyRef storage = py::call_method(tensor, "untyped_storage");
    const uint64_t start = py::to_u64(py::call_method(storage.get(), "data_ptr").get());
    const uint64_t storage_bytes = py::to_u64(py::call_method(storage.get(), "nbytes").get());
    // Unsigned arithmetic modulo 2^64, as the storage reports it: no check of the sizes.
    const uint64_t offset_bytes = element_size * storage_offset;
    // Offset 10 with 4-byte elements in a 400-byte storage at 1000 gives address 1040 and 360
    // remaining bytes. A key text met twice keeps the later tensor.
    map.insert_or_assign(std::move(name), TensorMemory{start + offset_bytes, storage_bytes - offset_bytes});
  });
  return map;
}

}  // namespace torch_gm_rs::fx
