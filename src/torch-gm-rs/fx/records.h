// The FX records: a torch FX graph module read into plain native values (fx/graph_reader.h
// fills them), printed by their debug text (fx/render.h) without the interpreter's help.
// Records own their texts, lists and maps; Python objects are held by counted handles, so a
// record is destroyed under the interpreter lock. Records are moved, never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/keyed_hash.h"
#include "torch-gm-rs/custom_fn.h"
#include "torch-gm-rs/fx/sym_expr.h"
#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs::fx {

// Maps keyed by texts from Python objects hash with the process's random key; their order
// means nothing.
template <class T>
using TextMap = std::unordered_map<std::string, T, base::KeyedTextHash, std::equal_to<>>;

enum class OpType : uint8_t { Placeholder, CallFunction, CallMethod, CallModule, GetAttr, Output };

enum class Dtype : uint8_t {
  Float32,
  Float64,
  Complex64,
  Complex128,
  Float16,
  Bfloat16,
  Uint8,
  Int8,
  Int16,
  Int32,
  Int64,
  Bool,
};

enum class Layout : uint8_t { Strided, SparseCoo };

enum class MemoryFormat : uint8_t { ContiguousFormat, ChannelsLast, ChannelsLast3d, PreserveFormat };

struct Device {
  enum class Type : uint8_t { Cpu, Cuda, Mps };
  Type type = Type::Cpu;
  std::optional<uint64_t> index;
};

// Where a parameter's or buffer's data lies: its first element and the bytes from there to
// the end of its storage. Nothing reads memory through it.
struct TensorMemory {
  uint64_t data_ptr = 0;
  uint64_t nbytes = 0;
};
using TensorMemoryMap = TextMap<TensorMemory>;

struct TensorMeta {
  std::vector<SymExpr> shape;
  Dtype dtype = Dtype::Float32;
  bool requires_grad = false;
  std::vector<SymExpr> stride;
  std::optional<MemoryFormat> memory_format;
  bool is_quantized = false;
  TextMap<PyRef> qparams;
};
// The descriptions under a node's meta key "tensor_meta", an entry absent where one could not
// be read.
using TensorMetas = std::vector<std::optional<TensorMeta>>;

// What a node calls or names.
struct StrTarget {
  std::string text;
};
struct TorchOpTarget {
  std::string name;
  PyRef object;
};
struct BuiltinFnTarget {
  std::string name;
  PyRef object;
};
struct CallableTarget {
  PyRef object;
};
using Target = std::variant<StrTarget, TorchOpTarget, BuiltinFnTarget, CallableTarget, CustomFn>;

enum class ArgumentKind : uint8_t {
  Node,
  NodeList,
  NodeTuple,
  OptionalNodeList,
  OptionalNodeTuple,
  NoneList,
  NoneTuple,
  Bool,
  Int,
  Float,
  SymExpr,
  VecBool,
  VecInt,
  VecFloat,
  VecSymExpr,
  Dtype,
  Layout,
  Device,
  MemoryFormat,
  Value,
  EmptyList,
  None,
};

// One argument value: its kind and the payload that kind carries (nothing for EmptyList and
// None; a count for NoneList and NoneTuple; node names for the node kinds).
class Argument {
 public:
  using Payload =
      std::variant<std::monostate, std::string, std::vector<std::string>, std::vector<std::optional<std::string>>,
                   uint64_t, bool, int64_t, double, SymExpr, std::vector<bool>, std::vector<int64_t>,
                   std::vector<double>, std::vector<SymExpr>, Dtype, Layout, Device, MemoryFormat, PyRef>;

  Argument(ArgumentKind kind, Payload payload);
  Argument(Argument&& other) noexcept;
  Argument& operator=(Argument&& other) noexcept;
  ~Argument();

  ArgumentKind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

 private:
  ArgumentKind kind_;
  Payload payload_;
};

struct Node {
  PyRef origin;
  std::string name;
  OpType op = OpType::Placeholder;
  Target target;
  std::vector<Argument> args;
  TextMap<Argument> kwargs;
  std::optional<PyRef> stack_trace;
  TextMap<PyRef> meta;
  std::optional<TensorMetas> tensor_meta;
  std::vector<std::string> users;
};

// The nodes of a graph under their names, in the order of their first insertion.
class NamedNodes {
 public:
  // Appends a node of a new name; a node of a known name replaces the earlier one in place.
  void insert(Node node);
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  std::vector<Node> nodes_;
  TextMap<std::size_t> positions_;
};

struct Graph {
  PyRef origin;
  NamedNodes named_nodes;
};

struct GraphModule {
  Graph graph;
  PyRef origin;
  TensorMemoryMap parameters;
  TensorMemoryMap buffers;
};

}  // namespace torch_gm_rs::fx
