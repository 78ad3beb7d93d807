#include "hal2/driver/native_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace hal2 {

base::Result<std::shared_ptr<const NativeLibrary>, LoadingError> NativeLibrary::open(const std::string& file_name) {
  void* handle = ::dlopen(file_name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return base::unexpected(last_dlopen_error());
  std::shared_ptr<NativeLibrary> library(new NativeLibrary);
  library->handle_ = handle;
  for (const EntryPointInfo& entry : kEntryPoints) {
    library->slots_[static_cast<size_t>(entry.point)] = ::dlsym(handle, std::string(entry.symbol).c_str());
  }
  return std::shared_ptr<const NativeLibrary>(std::move(library));
}

base::Result<std::shared_ptr<const NativeLibrary>, LoadingError> NativeLibrary::cached(const std::string& file_name) {
  static std::mutex mutex;
  static auto* libraries = new std::map<std::string, std::shared_ptr<const NativeLibrary>, std::less<>>;
  const std::lock_guard lock(mutex);
  if (const auto found = libraries->find(file_name); found != libraries->end()) return found->second;
  std::shared_ptr<const NativeLibrary> library = VL_TRY(open(file_name));
  libraries->emplace(file_name, library);
  return library;
}

NativeLibrary::~NativeLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

HalError NativeLibrary::missing_entry_point() {
  return base::IoError(base::IoErrorKind::Unsupported, "Expected function, got error.");
}

}  // namespace hal2
