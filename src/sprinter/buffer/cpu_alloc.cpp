/*
 * Serves zero-filled host memory through two paths: the system path, which picks between the heap
 * and a private mapping, and the huge-page path. Freed blocks carry no header telling how they
 * were made, so dealloc works that out again from the kind, length and alignment it is given, and
 * these must equal the ones used to allocate. The huge-page size is parsed from a text file once
 * and cached, so allocation and freeing round lengths to the same unit.
 */
#include "sprinter/buffer/cpu_alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>

#include "base/event.h"
#include "base/float_text.h"
#include "base/once_cell.h"

namespace sprinter::cpu_alloc {

namespace {

constexpr const char* kCpuAllocTarget = "velmora_sprinter::buffer::alloc";
// Serves twice: as the smallest length for which Auto tries huge pages, and as the length from
// which a heap mapping asks for transparent ones.
constexpr uint64_t kTwoMiB = uint64_t{2} << 20;
// Heap blocks from this size on are mapped: fresh pages are zero and cost nothing to clear.
constexpr uint64_t kMappedFrom = uint64_t{256} << 10;

uint64_t page_size() {
  static const auto size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The heap maps a block when it is large and page alignment serves; alloc and dealloc
// decide alike from the same length and alignment.
bool mapped(uint64_t len, uint64_t align) { return len >= kMappedFrom && page_size() % align == 0; }

// Works for any nonzero unit, not just powers of two: 5000 with unit 4096 gives 9095 / 4096 = 2
// units, so 8192. The sum must fit in 64 bits, or the result wraps to a small number.
uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

AllocError out_of_memory(std::string_view place, uint64_t len, uint64_t align) {
  return alloc_error::OutOfMemory{OutOfMemoryError{place, len, align, std::nullopt, std::nullopt}};
}

base::IoError other_error(std::string message) { return base::IoError(base::IoErrorKind::Other, std::move(message)); }

constexpr const char* kTooLarge = "number too large to fit in target type";

// An unsigned decimal with an optional leading "+", or why it is none.
base::Result<uint64_t, std::string> parse_decimal(std::string_view text) {
  // Only one sign is dropped, so "++5" fails on its second plus as an invalid digit, and a lone
  // "+" ends up as the empty-string error.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return base::unexpected(std::string("cannot parse integer from empty string"));
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return base::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as an unsigned product would wrap silently. With value
    // 1844674407370955161 a digit 5 still passes and gives the 64-bit maximum, while a digit 6
    // lowers the limit to ...160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return base::unexpected(std::string(kTooLarge));
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

base::Result<HostAllocation, AllocError> alloc(CpuAlloc kind, uint64_t len, uint64_t align) {
  switch (kind) {
    case CpuAlloc::System: return HostAllocation{VL_TRY(alloc_system(len, align)), CpuAlloc::System};
    case CpuAlloc::HugePage: {
      const std::optional<uint64_t> page = probe_huge_page_size();
      // An explicit request for huge pages does not fall back to the heap; only Auto does.
      if (!page) return base::unexpected(AllocError(alloc_error::HugePageDisabled{}));
      return HostAllocation{VL_TRY(alloc_hugepage(*page, len, align)), CpuAlloc::HugePage};
    }
    case CpuAlloc::Auto: break;
  }
  const std::optional<uint64_t> page = probe_huge_page_size();
  // A mapping starts on a page boundary, which satisfies just those alignments that divide the
  // page size. The test against the page size keeps a 4 MiB request from taking a whole 1 GiB
  // page.
  if (page && len >= kTwoMiB && len >= *page && *page % align == 0) {
    base::Result<void*, AllocError> huge = alloc_hugepage(*page, len, align);
    if (huge) return HostAllocation{*huge, CpuAlloc::HugePage};
    // Only an exhausted pool leads on to the heap. Other mapping failures go back to the caller
    // instead of being hidden by a fallback.
    if (!std::holds_alternative<alloc_error::OutOfMemory>(huge.error())) return base::unexpected(huge.error());
  }
  return HostAllocation{VL_TRY(alloc_system(len, align)), CpuAlloc::System};
}

base::Result<void*, AllocError> alloc_system(uint64_t len, uint64_t align) {
  if (len == 0) base::panic_assertion_failed("len != 0");
  VL_TRACE(kCpuAllocTarget, "CpuAlloc::alloc_system({:#x}, {:#x})", len, align);
  // The power-of-two test comes first, so a zero alignment is refused before align - 1 could wrap.
  // The length limit leaves room for rounding up: with align 8 the largest length is 2^63 - 8,
  // which keeps round_up below from overflowing.
  if (!std::has_single_bit(align) || len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - (align - 1)) {
    return base::unexpected(out_of_memory(kHostMemory, len, align));
  }
  // This branch skips the memset, since anonymous mappings arrive zeroed.
  if (mapped(len, align)) {
    void* block = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return base::unexpected(out_of_memory(kHostMemory, len, align));
    // Large blocks in transparent huge pages where the kernel has them: a first write of a
    // page then costs one fault per 2 MiB instead of one per 4 kiB.
    if (len >= kTwoMiB) (void)::madvise(block, len, MADV_HUGEPAGE);
    return block;
  }
  // The C standard asks for a size that is a multiple of the alignment, so 100 bytes at alignment
  // 64 request 128. Only the first len bytes are cleared; the padding is not part of the block
  // handed out.
  void* block = std::aligned_alloc(align, round_up(len, align));
  if (block == nullptr) return base::unexpected(out_of_memory(kHostMemory, len, align));
  std::memset(block, 0, len);
  return block;
}

base::Result<void*, AllocError> alloc_hugepage(uint64_t page_size, uint64_t len, uint64_t align) {
  if (len == 0) base::panic_assertion_failed("len != 0");
  const uint64_t rounded = round_up(len, page_size);
  VL_TRACE(kCpuAllocTarget, "CpuAlloc::alloc_hugepage({:#x}, {:#x} -> {:#x}, {:#x})", page_size, len, rounded, align);
  void* block =
      ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_POPULATE | MAP_HUGETLB, -1, 0);
  if (block != MAP_FAILED) return block;
  // Saved at once, because later calls may overwrite errno.
  const int error = errno;
  // Reported as OutOfMemory because alloc recognises an exhausted pool by that alternative when it
  // decides whether to fall back.
  if (error == ENOMEM) return base::unexpected(out_of_memory(kHugePagePool, len, align));
  return base::unexpected(
      AllocError(alloc_error::Mmap{std::make_shared<base::IoError>(base::IoError::from_os_error(error))}));
}

void dealloc(CpuAlloc kind, void* ptr, uint64_t len, uint64_t align) {
  switch (kind) {
    // alloc records System or HugePage in its result, so Auto here means the caller passed its
    // request instead of the recorded kind.
    case CpuAlloc::Auto: base::panic("CpuAlloc::Auto can't be used for deallocation");
    case CpuAlloc::System:
      if (len == 0) base::panic_assertion_failed("len != 0");
      VL_TRACE(kCpuAllocTarget, "CpuAlloc::dealloc_system({}, {:#x}, {:#x})", ptr, len, align);
      if (!std::has_single_bit(align)) base::panic_unwrap_err("LayoutError");
      // Must give the same answer as in alloc_system: free on a mapping, or munmap on a heap
      // block, would corrupt the process.
      if (mapped(len, align)) {
        ::munmap(ptr, len);
      } else {
        std::free(ptr);
      }
      return;
    case CpuAlloc::HugePage: {
      const std::optional<uint64_t> page = probe_huge_page_size();
      if (!page) base::panic("Huge page was never enabled to start with");
      if (len == 0) base::panic_assertion_failed("len != 0");
      VL_TRACE(kCpuAllocTarget, "CpuAlloc::dealloc_hugepage({:#x}, {}, {:#x}, {:#x})", *page, ptr, len, align);
      // The kernel refuses to unmap part of a huge page, so the length is rounded up as it was
      // when mapping.
      if (::munmap(ptr, round_up(len, *page)) != 0) {
        base::panic(fmt::format("munmap failed: {}", base::IoError::last_os_error()));
      }
      return;
    }
  }
}

base::Result<uint64_t, base::IoError> read_huge_page_size(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::unexpected(base::IoError::last_os_error());
  constexpr std::string_view kKey = "Hugepagesize:";
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    // The key must open the line and includes the colon, so other huge-page counters in the file
    // don't match.
    if (text.size() < kKey.size() || !text.starts_with(kKey)) continue;
    text = trim(text.substr(kKey.size()));
    uint64_t factor = 1;
    if (text.ends_with("kB")) {
      // Trimmed again to drop the blank between number and unit: "2048 kB" becomes "2048", then
      // 2048 * 1024 = 2097152. Without the suffix the number counts as plain bytes.
      text = trim(text.substr(0, text.size() - 2));
      factor = 1024;
    }
    const base::Result<uint64_t, std::string> number = parse_decimal(text);
    if (!number) return base::unexpected(other_error(number.error()));
    if (*number > std::numeric_limits<uint64_t>::max() / factor) return base::unexpected(other_error(kTooLarge));
    return *number * factor;
  }
  // The loop ends alike at the end of the file and on a failed read; bad() tells the two apart.
  if (in.bad()) return base::unexpected(base::IoError::last_os_error());
  return base::unexpected(other_error("/proc/meminfo doesn't have any `Hugepagesize:` line"));
}

std::optional<uint64_t> probe_huge_page_size() {
  static constinit base::OnceCell<std::optional<uint64_t>> cell;
  // A failure is cached too: after one failed read, huge pages stay disabled until the process
  // ends.
  return cell.get_or_init([]() -> std::optional<uint64_t> {
    base::Result<uint64_t, base::IoError> size = read_huge_page_size();
    if (!size) {
      VL_WARN(kCpuAllocTarget, "Failed to compute huge page size, support will be disabled: {}", size.error());
      return std::nullopt;
    }
    VL_INFO(kCpuAllocTarget, "Support for huge page size of {} MiB has been detected.",
            base::float_display_text(static_cast<double>(*size) / 1024 / 1024));
    return *size;
  });
}

}  // namespace sprinter::cpu_alloc
