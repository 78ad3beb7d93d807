/*
 * Maps a safetensors file read-only into memory and lists its tensors as views into that mapping.
 * Opening hands the mapped bytes to read_header, which splits off the JSON header, reads each
 * tensor entry and then checks that the tensors together fill the data exactly. A file is accepted
 * whole or refused with a ParamError, so no partly read file reaches the caller. The tensors'
 * bytes point into the mapping and must not be used after the BackingFile is gone. The cached form
 * of opening lets users of one path share a mapping while somebody still holds it.
 */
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
#include <utility>

#include "base/io_error.h"
#include "base/json_parse.h"
#include "base/text_file.h"

namespace generator {

namespace {

// The format's element types with their widths in bits, and the DType each loads as.
struct SafetensorsDtype {
  std::string_view name;
  std::uint64_t bits;
  // Empty for the formats that have no DType here; such a tensor is still listed and its size
  // checked, and the refusal comes only when loaded_dtype is asked for it.
  std::optional<DType> dtype;
};

constexpr std::array<SafetensorsDtype, 20> kSafetensorsDtypes = {{
    {"BOOL", 8, DType::Bool},     {"F4", 4, std::nullopt}, {"F6_E2M3", 6, std::nullopt}, {"F6_E3M2", 6, std::nullopt},
    {"U8", 8, DType::U8},         {"I8", 8, DType::I8},    {"F8_E5M2", 8, std::nullopt}, {"F8_E4M3", 8, std::nullopt},
    {"F8_E8M0", 8, std::nullopt}, {"I16", 16, DType::I16}, {"U16", 16, DType::U16},      {"F16", 16, DType::F16},
    {"BF16", 16, DType::BF16},    {"I32", 32, DType::I32}, {"U32", 32, DType::U32},      {"F32", 32, DType::F32},
    {"C64", 64, std::nullopt},    {"F64", 64, DType::F64}, {"I64", 64, DType::I64},      {"U64", 64, DType::U64},
}};

// The system's own description, the same whatever language the process's locale chose (as
// every I/O error's text here).
base::Unexpected<ParamError> io_error(int error) {
  const std::optional<std::string_view> description = base::os_error_description(error);
  return base::unexpected(ParamError(param_error::Io{
      description ? std::string(*description) : fmt::format("Unknown error {}", error)}));
}

base::Unexpected<ParamError> bad_header(std::string text) {
  return base::unexpected(ParamError(param_error::BadSafeTensorParam{std::move(text)}));
}

std::optional<std::uint64_t> unsigned_member(const base::json::Value& value) {
  if (!value.is_number() || value.number_sort() != base::json::NumberSort::Unsigned) return std::nullopt;
  return value.as_unsigned();
}

// The tensor described by one header entry, its data within `data`. An entry is an object of
// the three members or, as the format's reader also takes it, the array of their values.
base::Result<SafeTensor, ParamError> read_tensor(std::string_view name, const base::json::Value& entry,
                                                 std::span<const std::byte> data) {
  const auto invalid = [&](std::string_view what) { return bad_header(fmt::format("tensor {}: {}", name, what)); };
  std::optional<base::json::Value> dtype, shape, offsets;
  if (entry.is_object()) {
    const base::json::Object object = entry.as_object();
    const auto member = [&](std::string_view key) {
      const base::json::Value* value = object.find(key);
      return value == nullptr ? std::nullopt : std::optional(*value);
    };
    dtype = member("dtype");
    shape = member("shape");
    offsets = member("data_offsets");
  } else if (entry.is_array()) {
    const base::json::Array fields = entry.as_array();
    if (fields.size() != 3) return invalid("an array entry does not hold dtype, shape and data_offsets");
    dtype = fields[0];
    shape = fields[1];
    offsets = fields[2];
  } else {
    return invalid("not an object");
  }
  if (!dtype || !shape || !offsets) return invalid("dtype, shape or data_offsets missing");
  if (!dtype->is_string()) return invalid("dtype is not a string");
  const auto stored =
      std::find_if(kSafetensorsDtypes.begin(), kSafetensorsDtypes.end(),
                   [&](const SafetensorsDtype& candidate) { return candidate.name == dtype->as_string(); });
  if (stored == kSafetensorsDtypes.end()) return invalid(fmt::format("unsupported dtype {}", dtype->as_string()));
  SafeTensor tensor{std::string(name), stored->dtype, stored->name, {}, {}};
  if (!shape->is_array()) return invalid("shape is not a list");
  // Starting at 1 makes an empty shape, a scalar, count one element. A size of 0 makes the count
  // 0, and the tensor must then have no bytes.
  std::uint64_t elements = 1;
  bool overflow = false;
  for (const base::json::Value size : shape->as_array()) {
    const std::optional<std::uint64_t> extent = unsigned_member(size);
    if (!extent) return invalid("a size is not an unsigned integer");
    tensor.shape.push_back(*extent);
    // Tested by division before the product is formed, so the test itself cannot overflow. The
    // flag stays set whatever follows: sizes 2^40, 2^40, 0 are refused although the last is 0,
    // while 0, 2^40, 2^40 pass this test with 0 elements.
    overflow = overflow || (*extent != 0 && elements > UINT64_MAX / *extent);
    elements *= *extent;
  }
  if (!offsets->is_array() || offsets->as_array().size() != 2) return invalid("data_offsets is not a pair");
  const std::optional<std::uint64_t> begin = unsigned_member(offsets->as_array()[0]);
  const std::optional<std::uint64_t> end = unsigned_member(offsets->as_array()[1]);
  // Offsets count from the first byte after the header. Once begin <= end and end <= the data's
  // size hold, the subtraction and the subspan below stay in range.
  if (!begin || !end || *begin > *end || *end > data.size()) {
    return invalid(fmt::format("data_offsets lie outside the {} bytes of data", data.size()));
  }
  // Elements narrower than a byte are packed; their bits must fill whole bytes.
  if (overflow || elements > UINT64_MAX / stored->bits || elements * stored->bits % 8 != 0 ||
      *end - *begin != elements * stored->bits / 8) {
    // For F4, a shape of [3] gives 12 bits and ends here, while [4] gives 16 bits and needs
    // exactly 2 bytes.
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
  // The offset is recovered from the view's address, so each tensor's bytes must be a view into
  // this same data.
  const auto begin_of = [&](const SafeTensor* tensor) {
    return static_cast<std::size_t>(tensor->bytes.data() - data.data());
  };
  // The size breaks ties so that an empty tensor comes before one starting at the same offset.
  // Ranges 0..0 and 0..4 pass in that order; with 0..4 first, covered would already be 4 when the
  // empty one begins at 0.
  std::stable_sort(by_offset.begin(), by_offset.end(), [&](const SafeTensor* a, const SafeTensor* b) {
    return std::pair(begin_of(a), a->bytes.size()) < std::pair(begin_of(b), b->bytes.size());
  });
  std::size_t covered = 0;
  for (const SafeTensor* tensor : by_offset) {
    // One comparison finds both cases: a begin beyond covered is a gap, one before it an overlap.
    // With ranges 0..8 and 12..16, covered is 8 at the second tensor and the file is refused.
    if (begin_of(tensor) != covered) {
      return bad_header(fmt::format("tensor {}: data_offsets begin at {} where the data before end at {}", tensor->name,
                                    begin_of(tensor), covered));
    }
    covered += tensor->bytes.size();
  }
  // Finds bytes left after the last tensor, and also data in a file without tensors, for which the
  // loop does nothing.
  if (covered != data.size()) {
    return bad_header(fmt::format("the tensors cover {} of the {} bytes of data", covered, data.size()));
  }
  return {};
}

// The header's free-form part: texts by text, or null.
base::Result<void, ParamError> check_metadata(const base::json::Value& metadata) {
  if (metadata.is_null()) return {};
  const auto refused = [] { return bad_header("__metadata__ is not a map of texts to texts"); };
  if (!metadata.is_object()) return refused();
  for (const base::json::Member& entry : metadata.as_object()) {
    if (!entry.value.is_string()) return refused();
  }
  return {};
}

// The tensors of a mapped file, in the header's order.
base::Result<std::vector<SafeTensor>, ParamError> read_header(std::span<const std::byte> file) {
  constexpr std::size_t kLengthBytes = 8;
  if (file.size() < kLengthBytes) return bad_header(fmt::format("{} bytes hold no header length", file.size()));
  std::uint64_t length = 0;
  // The length is read as little-endian on every machine: bytes 10 01 (hex) and six zeros give
  // 0x110 = 272. Each byte is widened to 64 bits first because the shift reaches 56.
  for (std::size_t i = 0; i < kLengthBytes; ++i)
    length |= std::uint64_t{std::to_integer<std::uint8_t>(file[i])} << (8 * i);
  // The subtraction cannot wrap after the size check above, whereas length + 8 could for a length
  // near the 64-bit limit.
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
    if (member.name == "__metadata__") {
      VL_TRY(check_metadata(member.value));
      continue;
    }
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

base::Result<DType, ParamError> loaded_dtype(const SafeTensor& tensor) {
  if (!tensor.dtype) return base::unexpected(ParamError(param_error::ParamTypeMismatch{}));
  return *tensor.dtype;
}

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
          // Taken by whatever alternative has no branch above, so a new kind of error needs its
          // own branch or it prints this text.
          return "Shape mismatch between pipelines and parameters";
        }
      },
      static_cast<const variant&>(*this));
}

BackingFile::BackingFile(std::filesystem::path path, const std::byte* mapping, std::size_t size)
    : path_(std::move(path)), mapping_(mapping), size_(size) {}

BackingFile::~BackingFile() {
  // An empty file was never mapped, and munmap refuses a length of 0.
  if (size_ != 0) ::munmap(const_cast<std::byte*>(mapping_), size_);
}

base::Result<std::shared_ptr<BackingFile>, ParamError> BackingFile::open(const std::filesystem::path& path) {
  // The system would take the name as ending at a NUL byte and open another file.
  if (auto checked = base::check_no_nul(path.native()); !checked) {
    return base::unexpected(ParamError(param_error::Io{checked.error().message()}));
  }
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return io_error(errno);
  struct stat status{};
  if (::fstat(descriptor, &status) != 0) {
    // close() may overwrite errno, so the value is kept first.
    const int error = errno;
    ::close(descriptor);
    return io_error(error);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  const std::byte* mapping = nullptr;
  // mmap refuses a length of 0. An empty file keeps a null mapping and is then refused by
  // read_header, as it lacks the 8 length bytes.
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
  // The mapping stays valid after its descriptor is closed. The object owns the mapping before the
  // header is read, so a refused header unmaps the file when this pointer goes.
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
    // An entry does not keep its file alive: once nobody holds the file, lock() gives null and the
    // path is opened again, replacing the entry. The key is the path as spelled, so two spellings
    // of one file are opened separately.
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

void BackingFile::prefetch(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the address is rounded down and the length grown to
  // match: with 4096-byte pages, 100 bytes at address 5000 become start 4096 and length 1004. The
  // mask relies on the page size being a power of two.
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
  const std::size_t length = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size() - start;
#ifdef MADV_POPULATE_READ
  // This form brings the pages in before it returns. If the kernel refuses it, the call below
  // merely hints at the coming reads, and its result can be ignored because pages are also loaded
  // on first access.
  if (::madvise(reinterpret_cast<void*>(start), length, MADV_POPULATE_READ) == 0) return;
#endif
  (void)::madvise(reinterpret_cast<void*>(start), length, MADV_WILLNEED);
}

void BackingFile::release(sprinter::Cache cache) { cache.forget(); }

std::string BackingFile::describe() const { return "safetensor BackingFile " + path_.string(); }

}  // namespace generator
