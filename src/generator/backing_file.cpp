#include "generator/backing_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/json_parse.h"

namespace generator {

namespace {

struct SafetensorsDtype {
  std::string_view name;
  DType dtype;
};

constexpr std::array<SafetensorsDtype, 13> kSafetensorsDtypes = {{
    {"BOOL", DType::Bool},
    {"I8", DType::I8},
    {"U8", DType::U8},
    {"I16", DType::I16},
    {"U16", DType::U16},
    {"I32", DType::I32},
    {"U32", DType::U32},
    {"I64", DType::I64},
    {"U64", DType::U64},
    {"BF16", DType::BF16},
    {"F16", DType::F16},
    {"F32", DType::F32},
    {"F64", DType::F64},
}};

base::Unexpected<ParamError> io_error(int error) {
  return base::unexpected(ParamError(param_error::Io{std::generic_category().message(error)}));
}

base::Unexpected<ParamError> bad_header(std::string text) {
  return base::unexpected(ParamError(param_error::BadSafeTensorParam{std::move(text)}));
}

std::optional<std::uint64_t> unsigned_member(const base::json::Value& value) {
  if (!value.is_number() || value.number_sort() != base::json::NumberSort::Unsigned) return std::nullopt;
  return value.as_unsigned();
}

// The tensor described by one header entry, its data within `data`.
base::Result<SafeTensor, ParamError> read_tensor(std::string_view name, const base::json::Value& entry,
                                                 std::span<const std::byte> data) {
  const auto invalid = [&](std::string_view what) { return bad_header(fmt::format("tensor {}: {}", name, what)); };
  if (!entry.is_object()) return invalid("not an object");
  const base::json::Object object = entry.as_object();
  const base::json::Value* dtype = object.find("dtype");
  const base::json::Value* shape = object.find("shape");
  const base::json::Value* offsets = object.find("data_offsets");
  if (dtype == nullptr || shape == nullptr || offsets == nullptr)
    return invalid("dtype, shape or data_offsets missing");
  SafeTensor tensor{std::string(name), DType::Bool, {}, {}};
  if (!dtype->is_string()) return invalid("dtype is not a string");
  bool known = false;
  for (const SafetensorsDtype& candidate : kSafetensorsDtypes) {
    if (candidate.name == dtype->as_string()) {
      tensor.dtype = candidate.dtype;
      known = true;
    }
  }
  if (!known) return invalid(fmt::format("unsupported dtype {}", dtype->as_string()));
  if (!shape->is_array()) return invalid("shape is not a list");
  std::uint64_t elements = 1;
  bool overflow = false;
  for (const base::json::Value size : shape->as_array()) {
    const std::optional<std::uint64_t> extent = unsigned_member(size);
    if (!extent) return invalid("a size is not an unsigned integer");
    tensor.shape.push_back(*extent);
    overflow = overflow || (*extent != 0 && elements > UINT64_MAX / *extent);
    elements *= *extent;
  }
  if (!offsets->is_array() || offsets->as_array().size() != 2) return invalid("data_offsets is not a pair");
  const std::optional<std::uint64_t> begin = unsigned_member(offsets->as_array()[0]);
  const std::optional<std::uint64_t> end = unsigned_member(offsets->as_array()[1]);
  if (!begin || !end || *begin > *end || *end > data.size()) {
    return invalid(fmt::format("data_offsets lie outside the {} bytes of data", data.size()));
  }
  const std::uint64_t element_bytes = sprinter::element_size(tensor.dtype);
  if (overflow || elements > UINT64_MAX / element_bytes || *end - *begin != elements * element_bytes) {
    return invalid(fmt::format("{} bytes do not hold its shape's elements", *end - *begin));
  }
  tensor.bytes = data.subspan(*begin, *end - *begin);
  return tensor;
}

// The format's rule for the data: the tensors' ranges lie back to back, in the order of their
// offsets, from the first byte of the data to its last, without a gap or an overlap.
base::Result<void, ParamError> check_data_coverage(const std::vector<SafeTensor>& tensors,
                                                   std::span<const std::byte> data) {
  std::vector<const SafeTensor*> by_offset;
  by_offset.reserve(tensors.size());
  for (const SafeTensor& tensor : tensors) by_offset.push_back(&tensor);
  const auto begin_of = [&](const SafeTensor* tensor) {
    return static_cast<std::size_t>(tensor->bytes.data() - data.data());
  };
  std::stable_sort(by_offset.begin(), by_offset.end(), [&](const SafeTensor* a, const SafeTensor* b) {
    return std::pair(begin_of(a), a->bytes.size()) < std::pair(begin_of(b), b->bytes.size());
  });
  std::size_t covered = 0;
  for (const SafeTensor* tensor : by_offset) {
    if (begin_of(tensor) != covered) {
      return bad_header(fmt::format("tensor {}: data_offsets begin at {} where the data before end at {}",
                                    tensor->name, begin_of(tensor), covered));
    }
    covered += tensor->bytes.size();
  }
  if (covered != data.size()) {
    return bad_header(fmt::format("the tensors cover {} of the {} bytes of data", covered, data.size()));
  }
  return {};
}

// The tensors of a mapped file, in the header's order.
base::Result<std::vector<SafeTensor>, ParamError> read_header(std::span<const std::byte> file) {
  constexpr std::size_t kLengthBytes = 8;
  if (file.size() < kLengthBytes) return bad_header(fmt::format("{} bytes hold no header length", file.size()));
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i)
    length |= std::uint64_t{std::to_integer<std::uint8_t>(file[i])} << (8 * i);
  if (length > file.size() - kLengthBytes) {
    return bad_header(fmt::format("a header of {} bytes exceeds the file of {} bytes", length, file.size()));
  }
  const std::span<const std::byte> header = file.subspan(kLengthBytes, length);
  const std::span<const std::byte> data = file.subspan(kLengthBytes + length);
  base::Result<base::json::Document, base::json::ParseError> parsed =
      base::json::parse(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  if (!parsed) return bad_header(base::json::to_string(parsed.error()));
  if (!parsed->root().is_object()) return bad_header("the header is not an object");
  std::vector<SafeTensor> tensors;
  for (const base::json::Member& member : parsed->root().as_object()) {
    if (member.name == "__metadata__") continue;
    base::Result<SafeTensor, ParamError> tensor = read_tensor(member.name, member.value, data);
    if (!tensor) return base::unexpected(std::move(tensor).error());
    tensors.push_back(std::move(*tensor));
  }
  if (base::Result<void, ParamError> covered = check_data_coverage(tensors, data); !covered) {
    return base::unexpected(std::move(covered).error());
  }
  return tensors;
}

}  // namespace

std::string ParamError::display() const {
  using namespace param_error;
  return std::visit(
      [](const auto& error) -> std::string {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::same_as<E, Io> || std::same_as<E, Clone>) {
          return error.text;
        } else if constexpr (std::same_as<E, BadSafeTensorParam>) {
          return fmt::format("Bad safetensor parameter file: {}", error.text);
        } else if constexpr (std::same_as<E, ParamNotFound>) {
          return fmt::format("No tensor of the name {} found in parameters", error.name);
        } else if constexpr (std::same_as<E, ParamTypeMismatch>) {
          return "Data type mismatch between pipelines and parameters";
        } else {
          return "Shape mismatch between pipelines and parameters";
        }
      },
      static_cast<const variant&>(*this));
}

BackingFile::BackingFile(std::filesystem::path path, const std::byte* mapping, std::size_t size)
    : path_(std::move(path)), mapping_(mapping), size_(size) {}

BackingFile::~BackingFile() {
  if (size_ != 0) ::munmap(const_cast<std::byte*>(mapping_), size_);
}

base::Result<std::shared_ptr<BackingFile>, ParamError> BackingFile::open(const std::filesystem::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return io_error(errno);
  struct stat status{};
  if (::fstat(descriptor, &status) != 0) {
    const int error = errno;
    ::close(descriptor);
    return io_error(error);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  const std::byte* mapping = nullptr;
  if (size != 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
      const int error = errno;
      ::close(descriptor);
      return io_error(error);
    }
    mapping = static_cast<const std::byte*>(mapped);
  }
  ::close(descriptor);
  std::shared_ptr<BackingFile> file(new BackingFile(path, mapping, size));
  base::Result<std::vector<SafeTensor>, ParamError> tensors = read_header(std::span(mapping, size));
  if (!tensors) return base::unexpected(std::move(tensors).error());
  file->tensors_ = std::move(*tensors);
  return file;
}

base::Result<std::shared_ptr<BackingFile>, ParamError> BackingFile::open_cached(BackingFileCache& cache,
                                                                                const std::filesystem::path& path) {
  const auto entry = cache.find(path.native());
  if (entry != cache.end()) {
    if (std::shared_ptr<BackingFile> file = entry->second.lock()) return file;
  }
  base::Result<std::shared_ptr<BackingFile>, ParamError> opened = open(path);
  if (opened) cache.insert_or_assign(path.native(), *opened);
  return opened;
}

const SafeTensor* BackingFile::find(std::string_view name) const {
  for (const SafeTensor& tensor : tensors_) {
    if (tensor.name == name) return &tensor;
  }
  return nullptr;
}

void BackingFile::release(sprinter::Cache) {}

std::string BackingFile::describe() const { return "safetensor BackingFile " + path_.string(); }

}  // namespace generator
