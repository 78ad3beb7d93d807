/*
 * Finds, opens and caches the ATen module, then runs operators through its function table.
 * Operator calls, the thread setting and tensor release all reach that table through one cached
 * load, whose outcome, success or failure, holds for the rest of the process. An operator call
 * fetches the table, looks the operator up if it has no cached handle, and collects results
 * through a callback into owning tensors, which hand their handles back to the same table when
 * destroyed.
 */
#include "npu-executor-common/aten/torch_module.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace npu_executor_common {

namespace {

constexpr char kModuleName[] = "libvelmora_aten.so";

// The module beside the object that holds this code: the extension module's folder.
std::string module_beside_host() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&torch_table), &info) == 0 || info.dli_fname == nullptr) {
    return kModuleName;
  }
  const std::string host = info.dli_fname;
  const size_t slash = host.rfind('/');
  // A host at /a/b/host.so gives /a/b/libvelmora_aten.so; a host path without a slash leaves the
  // bare name to dlopen's own search.
  return slash == std::string::npos ? kModuleName : host.substr(0, slash + 1) + kModuleName;
}

std::string dl_error_text() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "no error text";
}

struct LoadedModule {
  const torch_abi::Table* table = nullptr;
  std::string failure;
};

LoadedModule load_module() {
  std::string file = module_beside_host();
#ifdef VL_ATEN_MODULE_PATH
  // The build tree's path is taken only when it exists and the first one does not; if both are
  // absent, the error names the first.
  if (::access(file.c_str(), F_OK) != 0 && ::access(VL_ATEN_MODULE_PATH, F_OK) == 0) file = VL_ATEN_MODULE_PATH;
#endif
  auto table = load_torch_module(file);
  if (!table) return {nullptr, table.error().message()};
  return {*table, {}};
}

// Loaded once; kept to the process's end, as the library stays mapped.
const LoadedModule& loaded() {
  // Never deleted, so tensors destroyed during static destruction can still reach the table. A
  // failed load is cached too and not tried again.
  static const LoadedModule* const kLoaded = new LoadedModule(load_module());
  return *kLoaded;
}

void keep_result(void* context, const torch_abi::Tensor& result) {
  static_cast<TorchResults*>(context)->emplace_back(result);
}

}  // namespace

base::Result<const torch_abi::Table*, base::Report> load_torch_module(const std::string& file) {
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto entry =
      library != nullptr ? reinterpret_cast<torch_abi::Entry>(::dlsym(library, torch_abi::kEntryName)) : nullptr;
  if (entry == nullptr) {
    // The text is read before dlclose, which could replace the pending dlerror message.
    std::string failure = fmt::format("cannot load the ATen module {}: {}", file, dl_error_text());
    if (library != nullptr) ::dlclose(library);
    return base::unexpected(base::Report(std::move(failure)));
  }
  const torch_abi::Table* table = entry();
  if (table->version != torch_abi::kVersion) {
    return base::unexpected(
        base::Report(fmt::format("cannot load the ATen module {}: interface version {} instead of {}", file,
                                 table->version, torch_abi::kVersion)));
  }
  return table;
}

base::Result<const torch_abi::Table*, base::Report> torch_table() {
  const LoadedModule& module = loaded();
  if (module.table == nullptr) return base::unexpected(base::Report(module.failure));
  return module.table;
}

base::Report torch_failure(const torch_abi::Table& table) {
  return base::Report(fmt::format("Internal torch error: {}", table.last_error()));
}

base::Result<void, base::Report> set_torch_threads(int32_t count) {
  const torch_abi::Table* table = VL_TRY(torch_table());
  table->set_threads(count);
  return {};
}

TorchTensor& TorchTensor::operator=(TorchTensor&& other) noexcept {
  if (this != &other) {
    // Takes the old handle out first, so it is released once at the end of this block. Without the
    // self-assignment check, a self-move would release the tensor and leave this one empty.
    TorchTensor released(std::move(*this));
    held_ = std::exchange(other.held_, {});
  }
  return *this;
}

TorchTensor::~TorchTensor() {
  // A non-null handle comes from the loaded module, so the table is not null here.
  if (held_.handle != nullptr) loaded().table->release(held_.handle);
}

std::optional<base::Report> TorchOperator::call_into(std::span<const torch_abi::Arg> args,
                                                     TorchResults& results) const {
  auto table = torch_table();
  if (!table) return std::move(table).error();
  const void* op = found_.load(std::memory_order_acquire);
  // Threads racing on the first call may each do this lookup and store what they found.
  if (op == nullptr) {
    if (!(*table)->find_operator(name_, overload_, &op)) return torch_failure(**table);
    found_.store(op, std::memory_order_release);
  }
  if (!(*table)->call(op, args.data(), args.size(), keep_result, &results)) return torch_failure(**table);
  return std::nullopt;
}

TorchTensors TorchOperator::operator()(std::span<const torch_abi::Arg> args) const {
  // One result object on every path, filled in place: the results are not moved on the way out.
  TorchTensors results{std::in_place};
  // A failure replaces the whole value, releasing any results already collected.
  if (auto failure = call_into(args, *results)) results = base::unexpected(std::move(*failure));
  return results;
}

base::Result<TorchTensor, base::Report> TorchOperator::one(std::span<const torch_abi::Arg> args) const {
  TorchResults results = VL_TRY((*this)(args));
  if (results.empty()) return base::unexpected(base::Report(fmt::format("{} gave no result", name_)));
  // Results after the first are released when the local list goes out of scope.
  return std::move(results.front());
}

}  // namespace npu_executor_common
