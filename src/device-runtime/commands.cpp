#include "device-runtime/commands.h"

#include <fmt/ranges.h>

#include "base/debug.h"

namespace device_runtime {

namespace {

namespace c = device_command;

struct Printed {
  fmt::appender out;
  fmt::appender operator()(const c::ScatterRead& v) const {
    return fmt::format_to(out, "ScatterRead([{}])", fmt::join(v.addresses, ", "));
  }
  fmt::appender operator()(const c::ScatterWrite& v) const {
    return fmt::format_to(out, "ScatterWrite([{}])", fmt::join(v.addresses, ", "));
  }
  fmt::appender operator()(const c::Read& v) const { return fmt::format_to(out, "Read({})", v.address); }
  fmt::appender operator()(const c::Write& v) const { return fmt::format_to(out, "Write({})", v.address); }
  fmt::appender operator()(const c::Copy& v) const {
    return fmt::format_to(out, "Copy(src: {}, dst_id: {}, dst: {}, size: {})", v.src, v.dst_id, v.dst, v.size);
  }
  fmt::appender operator()(const c::Execute& v) const { return fmt::format_to(out, "Execute({:?})", v.program); }
};

// The variant name and the given fields, each in its debug form.
template <class... Fields>
bool debug_tuple(base::DebugWriter& writer, std::string_view name, const Fields&... fields) {
  base::TupleBuilder builder = writer.tuple(name);
  (builder.value([&](base::DebugWriter& w) { return base::render_debug(w, fields); }), ...);
  return builder.finish();
}

struct Debug {
  base::DebugWriter& writer;
  bool operator()(const c::ScatterRead& v) const { return debug_tuple(writer, "ScatterRead", v.addresses); }
  bool operator()(const c::ScatterWrite& v) const { return debug_tuple(writer, "ScatterWrite", v.addresses); }
  bool operator()(const c::Read& v) const { return debug_tuple(writer, "Read", v.address); }
  bool operator()(const c::Write& v) const { return debug_tuple(writer, "Write", v.address); }
  bool operator()(const c::Copy& v) const { return debug_tuple(writer, "Copy", v.src, v.dst_id, v.dst, v.size); }
  bool operator()(const c::Execute& v) const { return debug_tuple(writer, "Execute", v.program); }
};

}  // namespace

fmt::appender format_display(fmt::appender out, const DeviceCommand& command) {
  return std::visit(Printed{out}, static_cast<const DeviceCommand::variant&>(command));
}

bool debug_fmt(base::DebugWriter& writer, const DeviceCommand& command) {
  return std::visit(Debug{writer}, static_cast<const DeviceCommand::variant&>(command));
}

Commands Commands::single(DeviceCommand command) {
  Commands commands;
  commands.push_back(std::move(command));
  return commands;
}

Commands Commands::copy(uint64_t src, device_id::DeviceId dst_id, uint64_t dst, uint64_t size) {
  return single(c::Copy{src, dst_id, dst, size});
}

base::Result<Commands, DeviceError> Commands::join(std::vector<Commands> batches) {
  Commands joined;
  std::optional<DeviceCommand> pending;
  for (Commands& batch : batches) {
    while (std::optional<DeviceCommand> next = batch.pop_front()) {
      DeviceCommand& command = *next;
      auto* pending_program = pending ? std::get_if<c::Execute>(&*pending) : nullptr;
      auto* next_program = std::get_if<c::Execute>(&command);
      if (pending_program != nullptr && next_program != nullptr) {
        auto merged =
            pert_ipc::PertStmt::then(std::move(pending_program->program.stmt), std::move(next_program->program.stmt));
        if (!merged) {
          return base::unexpected(DeviceError(
              base::Report(fmt::format("cannot merge the programs of a command batch: {}", merged.error()))));
        }
        pending = c::Execute{pert_ipc::Program{{}, std::move(*merged)}};
        continue;
      }
      if (pending) joined.push_back(std::move(*pending));
      pending = std::move(command);
    }
  }
  if (pending) joined.push_back(std::move(*pending));
  return joined;
}

std::optional<DeviceCommand> Commands::pop_front() {
  if (commands_.empty()) return std::nullopt;
  DeviceCommand command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

fmt::appender format_display(fmt::appender out, const Commands& commands) {
  fmt::appender text = fmt::format_to(out, "Program: ");
  for (size_t i = 0; i < commands.size(); ++i) text = fmt::format_to(text, "\n{}: {}", i, commands[i]);
  return text;
}

bool debug_fmt(base::DebugWriter& writer, const Commands& commands) {
  base::CollectionBuilder list = writer.list();
  for (const DeviceCommand& command : commands) {
    list.entry([&](base::DebugWriter& w) { return debug_fmt(w, command); });
  }
  return list.finish();
}

}  // namespace device_runtime
