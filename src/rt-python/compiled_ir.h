// Compiled IR taken out of the capsule that a compiled object's `encapsulate()` gives, exactly
// once, and the producer of such objects for tests. Layout of the capsule:
// src/generator/pipeline/compiled_ir.h.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>

#include "generator/pipeline/compiled_ir.h"

namespace rt_python {

namespace nb = nanobind;

// TypeError "Capsule name is null" or "Unexpected capsule name"; ValueError "This capsule has
// been already used" or "CompiledIr capsule holds a record of another layout" (the capsule left
// as it was); a foreign compiler revision warns once per revision. The interpreter lock held.
generator::CompiledIr compiled_ir_from_python(nb::handle object);

// An object whose `encapsulate()` makes a fresh capsule of the IR read from `ir_bytes`, named
// after `revision`, its record's magic number replaced by `magic` when given.
nb::object compiled_ir_producer(std::span<const std::uint8_t> ir_bytes, std::string revision,
                                std::optional<std::uint64_t> magic);

}  // namespace rt_python
