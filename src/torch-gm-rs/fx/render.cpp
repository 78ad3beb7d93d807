/*
 * Turns the FX records into debug text. Each record type has a debug_fmt overload that describes
 * its shape to a DebugWriter as a record, tuple, list or map, and hands nested values to further
 * overloads through callbacks. The small write_ helpers above them cover scalars, optionals and
 * containers. debug_text runs an overload against a string sink and returns the string, and
 * display_text does so for a module's graph. The bool results pass the writer's success or failure
 * upwards.
 */
#include "torch-gm-rs/fx/render.h"

#include <array>
#include <string_view>
#include <variant>

#include "base/debug_writer.h"
#include "base/float_text.h"
#include "base/overloaded.h"

namespace torch_gm_rs::fx {

namespace {

using base::DebugWriter;

// The enum's numeric value is the index, so the names must stand in the order of the enumerators.
// Nothing checks the range: an enumerator added without a name would read past the end of the
// array.
template <std::size_t N, class E>
bool write_name(DebugWriter& writer, const std::array<std::string_view, N>& names, E value) {
  return writer.write(names[static_cast<std::size_t>(value)]);
}

bool write_integer(DebugWriter& writer, int64_t value) { return writer.write(std::to_string(value)); }
// Kept apart from the signed version because a uint64_t above the int64_t maximum would come out
// negative there.
bool write_unsigned(DebugWriter& writer, uint64_t value) { return writer.write(std::to_string(value)); }
bool write_float(DebugWriter& writer, double value) { return writer.write(base::float_debug_text(value)); }
bool write_bool(DebugWriter& writer, bool value) { return writer.write(value ? "true" : "false"); }
bool write_text(DebugWriter& writer, const std::string& text) { return base::write_quoted_text(writer, text); }

// An absent value is the bare word None and a present one is a tuple named Some, so an index of 0
// stays distinct from no index. The callback must write to the writer it is given, which belongs
// to the nested position, rather than to the outer one.
template <class T>
bool write_optional(DebugWriter& writer, const std::optional<T>& value, auto&& write_value) {
  if (!value) return writer.write("None");
  return writer.tuple("Some").value([&](DebugWriter& w) { return write_value(w, *value); }).finish();
}

template <class T>
bool write_list(DebugWriter& writer, const std::vector<T>& items, auto&& write_item) {
  base::CollectionBuilder list = writer.list();
  for (const auto& item : items) list.entry([&](DebugWriter& w) { return write_item(w, item); });
  return list.finish();
}

// Entries come in the hash map's own order, which depends on the process's random key, so text
// with several entries may differ between two runs on the same graph. Do not compare such text
// literally or use it as a key.
template <class T>
bool write_map(DebugWriter& writer, const TextMap<T>& map) {
  base::CollectionBuilder builder = writer.map();
  for (const auto& [key, value] : map) {
    builder.entry([&](DebugWriter& w) { return write_text(w, key); },
                  [&](DebugWriter& w) { return debug_fmt(w, value); });
  }
  return builder.finish();
}

bool write_optional_text(DebugWriter& writer, const std::optional<std::string>& text) {
  return write_optional(writer, text, write_text);
}

// Gives the SymExpr overload a name of its own: debug_fmt is an overload set, and a set cannot be
// passed where a parameter's type is deduced. The lambdas around debug_fmt further down serve the
// same purpose.
bool write_sym_expr(DebugWriter& writer, const SymExpr& expr) { return debug_fmt(writer, expr); }

// Each alternative of the variant has a handler of its exact type, so a count, a bool and an
// int64_t are not converted into one another. A new payload type without a matching handler would
// either fail to compile or slip into one it converts to, so add its handler here as well.
bool write_payload(DebugWriter& writer, const Argument::Payload& payload) {
  return std::visit(base::Overloaded{
                        [&](const std::monostate&) { return true; },
                        [&](const std::string& name) { return write_text(writer, name); },
                        [&](const std::vector<std::string>& names) { return write_list(writer, names, write_text); },
                        [&](const std::vector<std::optional<std::string>>& names) {
                          return write_list(writer, names, write_optional_text);
                        },
                        [&](uint64_t count) { return write_unsigned(writer, count); },
                        [&](bool value) { return write_bool(writer, value); },
                        [&](int64_t value) { return write_integer(writer, value); },
                        [&](double value) { return write_float(writer, value); },
                        [&](const SymExpr& expr) { return debug_fmt(writer, expr); },
                        [&](const std::vector<bool>& values) {
                          // A vector<bool> packs its elements into bits, so the loop copies each
                          // one out as a plain bool instead of binding a reference to it.
                          base::CollectionBuilder list = writer.list();
                          for (const bool value : values)
                            list.entry([&](DebugWriter& w) { return write_bool(w, value); });
                          return list.finish();
                        },
                        [&](const std::vector<int64_t>& values) { return write_list(writer, values, write_integer); },
                        [&](const std::vector<double>& values) { return write_list(writer, values, write_float); },
                        [&](const std::vector<SymExpr>& exprs) { return write_list(writer, exprs, write_sym_expr); },
                        [&](Dtype dtype) { return debug_fmt(writer, dtype); },
                        [&](Layout layout) { return debug_fmt(writer, layout); },
                        [&](const Device& device) { return debug_fmt(writer, device); },
                        [&](MemoryFormat format) { return debug_fmt(writer, format); },
                        [&](const PyRef& ref) { return debug_fmt(writer, ref); },
                    },
                    payload);
}

// Indexed by ArgumentKind, so the order must follow that enum: VecSymExpr is enumerator 14 and the
// name at index 14. Raising the size without adding a name still compiles and leaves an empty
// string at the end.
constexpr std::array<std::string_view, 22> kArgumentKindNames = {
    "Node",       "NodeList", "NodeTuple", "OptionalNodeList", "OptionalNodeTuple", "NoneList", "NoneTuple",
    "Bool",       "Int",      "Float",     "SymExpr",          "VecBool",           "VecInt",   "VecFloat",
    "VecSymExpr", "Dtype",    "Layout",    "Device",           "MemoryFormat",      "Value",    "EmptyList",
    "None",
};

}  // namespace

bool debug_fmt(DebugWriter& writer, OpType op) {
  static constexpr std::array<std::string_view, 6> kNames = {"Placeholder", "CallFunction", "CallMethod",
                                                             "CallModule",  "GetAttr",      "Output"};
  return write_name(writer, kNames, op);
}

// The order is that of the Dtype enum, not of width: Float16 has the value 4 and follows
// Complex128.
bool debug_fmt(DebugWriter& writer, Dtype dtype) {
  static constexpr std::array<std::string_view, 12> kNames = {"Float32", "Float64",  "Complex64", "Complex128",
                                                              "Float16", "Bfloat16", "Uint8",     "Int8",
                                                              "Int16",   "Int32",    "Int64",     "Bool"};
  return write_name(writer, kNames, dtype);
}

bool debug_fmt(DebugWriter& writer, Layout layout) {
  static constexpr std::array<std::string_view, 2> kNames = {"Strided", "SparseCoo"};
  return write_name(writer, kNames, layout);
}

bool debug_fmt(DebugWriter& writer, MemoryFormat format) {
  static constexpr std::array<std::string_view, 4> kNames = {"ContiguousFormat", "ChannelsLast", "ChannelsLast3d",
                                                             "PreserveFormat"};
  return write_name(writer, kNames, format);
}

// The device type becomes the tuple's name and the index its value: Cuda with index 1 is a tuple
// Cuda holding Some of 1, and Cpu without an index is a tuple Cpu holding None.
bool debug_fmt(DebugWriter& writer, const Device& device) {
  static constexpr std::array<std::string_view, 3> kNames = {"Cpu", "Cuda", "Mps"};
  return writer.tuple(kNames[static_cast<std::size_t>(device.type)])
      .value([&](DebugWriter& w) { return write_optional(w, device.index, write_unsigned); })
      .finish();
}

bool debug_fmt(DebugWriter& writer, const TensorMeta& meta) {
  return writer.record("TensorMeta")
      .field("shape", [&](DebugWriter& w) { return write_list(w, meta.shape, write_sym_expr); })
      .field("dtype", [&](DebugWriter& w) { return debug_fmt(w, meta.dtype); })
      .field("requires_grad", [&](DebugWriter& w) { return write_bool(w, meta.requires_grad); })
      .field("stride", [&](DebugWriter& w) { return write_list(w, meta.stride, write_sym_expr); })
      .field("memory_format",
             [&](DebugWriter& w) {
               return write_optional(w, meta.memory_format,
                                     [](DebugWriter& v, MemoryFormat format) { return debug_fmt(v, format); });
             })
      .field("is_quantized", [&](DebugWriter& w) { return write_bool(w, meta.is_quantized); })
      .field("qparams", [&](DebugWriter& w) { return write_map(w, meta.qparams); })
      .finish();
}

// A description that could not be read is written as None and not skipped, so the position in the
// list still matches the position in the node's metadata.
bool debug_fmt(DebugWriter& writer, const TensorMetas& metas) {
  return write_list(writer, metas, [](DebugWriter& w, const std::optional<TensorMeta>& meta) {
    return write_optional(w, meta, [](DebugWriter& v, const TensorMeta& m) { return debug_fmt(v, m); });
  });
}

bool debug_fmt(DebugWriter& writer, const Target& target) {
  return std::visit(
      base::Overloaded{
          [&](const StrTarget& str) {
            return writer.tuple("Str").value([&](DebugWriter& w) { return write_text(w, str.text); }).finish();
          },
          [&](const TorchOpTarget& op) {
            return writer.tuple("TorchOp")
                .value([&](DebugWriter& w) { return write_text(w, op.name); })
                .value([&](DebugWriter& w) { return debug_fmt(w, op.object); })
                .finish();
          },
          [&](const BuiltinFnTarget& fn) {
            return writer.tuple("BuiltinFn")
                .value([&](DebugWriter& w) { return write_text(w, fn.name); })
                .value([&](DebugWriter& w) { return debug_fmt(w, fn.object); })
                .finish();
          },
          [&](const CallableTarget& callable) {
            return writer.tuple("Callable")
                .value([&](DebugWriter& w) { return debug_fmt(w, callable.object); })
                .finish();
          },
          [&](const CustomFn& fn) {
            // The name appears twice by design of the two layers, once for the variant case and
            // once from the value's own debug_fmt: a function named f gives CustomFn around
            // CustomFn(f).
            return writer.tuple("CustomFn").value([&](DebugWriter& w) { return debug_fmt(w, fn); }).finish();
          },
      },
      target);
}

bool debug_fmt(DebugWriter& writer, const Argument& argument) {
  const std::string_view name = kArgumentKindNames[static_cast<std::size_t>(argument.kind())];
  // The payload decides this, not the kind. EmptyList and None carry no payload and are written as
  // a bare name, while a NoneList read from three None items carries the count 3 and is written as
  // a tuple holding 3.
  if (std::holds_alternative<std::monostate>(argument.payload())) return writer.write(name);
  return writer.tuple(name).value([&](DebugWriter& w) { return write_payload(w, argument.payload()); }).finish();
}

// Related nodes appear as names in args and users, not as nested records, so the text stays finite
// although nodes refer to each other in both directions.
bool debug_fmt(DebugWriter& writer, const Node& node) {
  return writer.record("Node")
      .field("origin", [&](DebugWriter& w) { return debug_fmt(w, node.origin); })
      .field("name", [&](DebugWriter& w) { return write_text(w, node.name); })
      .field("op", [&](DebugWriter& w) { return debug_fmt(w, node.op); })
      .field("target", [&](DebugWriter& w) { return debug_fmt(w, node.target); })
      .field("args",
             [&](DebugWriter& w) {
               return write_list(w, node.args, [](DebugWriter& v, const Argument& a) { return debug_fmt(v, a); });
             })
      .field("kwargs", [&](DebugWriter& w) { return write_map(w, node.kwargs); })
      .field("stack_trace",
             [&](DebugWriter& w) {
               return write_optional(w, node.stack_trace,
                                     [](DebugWriter& v, const PyRef& r) { return debug_fmt(v, r); });
             })
      .field("meta", [&](DebugWriter& w) { return write_map(w, node.meta); })
      .field("tensor_meta",
             [&](DebugWriter& w) {
               return write_optional(w, node.tensor_meta,
                                     [](DebugWriter& v, const TensorMetas& metas) { return debug_fmt(v, metas); });
             })
      .field("users", [&](DebugWriter& w) { return write_list(w, node.users, write_text); })
      .finish();
}

bool debug_fmt(DebugWriter& writer, const Graph& graph) {
  return writer.record("Graph")
      .field("origin", [&](DebugWriter& w) { return debug_fmt(w, graph.origin); })
      .field("named_nodes",
             [&](DebugWriter& w) {
               // Built by hand instead of with write_map, because the nodes lie in a vector: they
               // come out in the order of their first insertion, which is the same on each run.
               // Each name is written twice, as the key and again inside the node's record.
               base::CollectionBuilder map = w.map();
               for (const Node& node : graph.named_nodes.nodes()) {
                 map.entry([&](DebugWriter& v) { return write_text(v, node.name); },
                           [&](DebugWriter& v) { return debug_fmt(v, node); });
               }
               return map.finish();
             })
      .finish();
}

template <class T>
std::string debug_text(const T& value) {
  std::string out;
  // The sink writes into out, and the writer uses both the sink and the spec, so these locals are
  // declared before the writer and outlive it.
  base::StringSink sink(out);
  const base::DebugSpec spec;
  DebugWriter writer(sink, spec);
  debug_fmt(writer, value);
  return out;
}

// The template's body is visible in this source file alone, so other sources can link just against
// the types instantiated here. Calling debug_text on a further type from elsewhere needs a line in
// this list, or the link fails.
template std::string debug_text(const SymExpr&);
template std::string debug_text(const Device&);
template std::string debug_text(const TensorMeta&);
template std::string debug_text(const TensorMetas&);
template std::string debug_text(const Target&);
template std::string debug_text(const Argument&);
template std::string debug_text(const Node&);
template std::string debug_text(const Graph&);

// Prints the graph alone; the module's parameters, buffers and origin do not appear in the text.
std::string display_text(const GraphModule& module) { return debug_text(module.graph); }

}  // namespace torch_gm_rs::fx
