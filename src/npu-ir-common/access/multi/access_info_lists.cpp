// The operations of a stream packing on whole access-record lists.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir-common/access/multi/access_info.h"
#include "npu-ir-common/internal/access_arith.h"

namespace npu_ir_common {

namespace {

using access_arith::wide_mul;

// Rounds up without forming a + b - 1, which could wrap. The divisor must not be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Subtracts the smaller from the larger, as an unsigned difference the other way round would wrap.
uint64_t abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// lpad + valid_size + rpad, exact.
unsigned __int128 extent(const AccessInfo& info) {
  // Widening the first operand makes the whole sum 128 bits wide, so three 64-bit values cannot
  // overflow it.
  return static_cast<unsigned __int128>(info.lpad) + info.valid_size + info.rpad;
}

// The first record of the label (absent matches absent) and stride.
template <class Infos>
auto find_level(Infos& infos, const std::optional<AxisTagLabel>& label, uint64_t stride) {
  // Two absent labels compare equal. check_contains and trim_to skip unlabelled records before
  // they search; split_by does not.
  return std::find_if(infos.begin(), infos.end(),
                      [&](const AccessInfo& info) { return info.orig_axis == label && info.stride == stride; });
}

bool in_class(const AccessInfo& info, std::optional<AxisClass> axis_class) {
  return !axis_class || info.axis_class == *axis_class;
}

// The record's memory reach (valid_size * axis_class_stride) lies on the same side of the
// threshold as the memory stride asked for.
bool same_side(const AccessInfo& info, uint64_t memory_stride, uint64_t threshold) {
  // A reach equal to the threshold counts as the upper side. With threshold 64, 8 positions of
  // step 4 reach 32 and match a memory stride of 1, but not one of 64.
  return (wide_mul(info.valid_size, info.axis_class_stride) < threshold) == (memory_stride < threshold);
}

base::Report zero_report(std::string_view what, const AccessInfo& info) {
  return base::Report(fmt::format("{} of an access is 0: {:?}", what, base::dbg(info)));
}

// The outer record of stride t.stride * g cut from t, and t left as the remainder inside it.
base::Result<AccessInfo, base::Report> split_level(AccessInfo& t, uint64_t g) {
  // Every step that can fail comes before the first write to t, so an error leaves t as it was.
  // For stride 1, 12 valid positions, rpad 4, memory step 2 and g = 4, the outer record gets
  // stride 4, 3 valid positions, rpad 1 and memory step 8, and t keeps 4 valid positions of step
  // 2.
  AccessInfo outer = t;
  outer.stride = VL_TRY(access_arith::mul(t.stride, g));
  outer.offset = t.offset / g;
  outer.lpad = 0;
  outer.valid_size = ceil_div(t.valid_size, g);
  // Measured before the paddings of t are cleared below. The outer record carries all padding,
  // leading included, as trailing padding; its extent is never below its valid size, so the
  // subtraction cannot wrap.
  const unsigned __int128 whole = extent(t);
  const unsigned __int128 outer_extent = whole / g + (whole % g != 0 ? 1 : 0);
  outer.rpad = VL_TRY(access_arith::narrow(outer_extent - outer.valid_size));
  outer.axis_class_stride = VL_TRY(access_arith::mul(t.axis_class_stride, g));
  // The inner record starts at the rest of the offset and runs to the end of one outer step:
  // offset 5 with g = 4 gives outer offset 1, inner offset 1 and 3 valid positions.
  const uint64_t r = t.offset % g;
  t.offset = r;
  t.lpad = 0;
  t.rpad = 0;
  t.valid_size = g - r;
  return outer;
}

}  // namespace

base::Result<void, base::Report> AccessInfoList::split_by(const AccessInfoList& other) {
  for (const AccessInfo& p : other.infos) {
    // Searched anew for each p, so a record cut for an earlier level counts here.
    if (find_level(infos, p.orig_axis, p.stride) != infos.end()) continue;
    if (p.stride == 0) return base::unexpected(zero_report("the stride", p));
    // Rules out zero strides under this label before the search below takes a remainder by them.
    for (const AccessInfo& t : infos) {
      if (t.stride == 0 && t.orig_axis == p.orig_axis) return base::unexpected(zero_report("the stride", t));
    }
    // t.stride divides p.stride, so p.stride < t.stride * reach exactly when the ratio is below
    // the reach.
    const auto host = std::find_if(infos.begin(), infos.end(), [&](const AccessInfo& t) {
      return t.orig_axis == p.orig_axis && p.stride % t.stride == 0 &&
             p.stride / t.stride < static_cast<unsigned __int128>(t.offset) + t.lpad + t.valid_size;
    });
    // A level that no record can hold is left unsplit; that is not an error here.
    if (host == infos.end()) continue;
    // The equal stride was ruled out above, so the ratio is at least 2. The split writes through
    // host before the insertion, which invalidates the iterator, and the outer record lands in
    // front of the inner one to keep the outermost-first order.
    AccessInfo outer = VL_TRY(split_level(*host, p.stride / host->stride));
    infos.insert(host, std::move(outer));
  }
  return {};
}

base::Result<void, base::Report> AccessInfoList::check_contains(const AccessInfoList& ram, const AccessInfoList& stream,
                                                                bool write_projection) {
  for (const AccessInfo& p : stream.infos) {
    if (!p.orig_axis) continue;
    const auto q = find_level(ram.infos, p.orig_axis, p.stride);
    // A stream level without a counterpart is passed over, so success speaks only for the levels
    // that were matched.
    if (q == ram.infos.end()) continue;
    const unsigned __int128 size = write_projection ? extent(*q) : q->valid_size;
    // With ram offset 2 and 6 valid positions, a stream of 5 from offset 3 ends at 8 and fits;
    // from offset 4 it ends at 9 and fits only if a write may use a padding position.
    const bool inside = q->offset <= p.offset && static_cast<unsigned __int128>(p.offset) + p.valid_size <=
                                                     static_cast<unsigned __int128>(q->offset) + size;
    if (inside) continue;
    return base::unexpected(base::Report(fmt::format(
        "info: {:?},\nother_info: {:?}\ninfo.offset({}) <= other_info.offset({}) && other_info.offset({}) + "
        "other_info.valid_size({}) <= info.offset({}) + info_size({})",
        base::dbg(*q), base::dbg(p), q->offset, p.offset, p.offset, p.valid_size, q->offset,
        static_cast<uint64_t>(size))));
  }
  return {};
}

base::Result<void, base::Report> AccessInfoList::trim_to(const AccessInfoList& stream) {
  for (AccessInfo& p : infos) {
    if (!p.orig_axis) continue;
    const auto q = find_level(stream.infos, p.orig_axis, p.stride);
    if (q == stream.infos.end()) continue;
    // Also keeps the subtraction below from wrapping.
    if (q->offset < p.offset) {
      return base::unexpected(
          base::Report(fmt::format("info.offset({}) <= other_info.offset({})", p.offset, q->offset)));
    }
    const uint64_t d = q->offset - p.offset;
    // A distance equal to the valid size passes and leaves the record with no valid positions.
    if (d > p.valid_size) {
      return base::unexpected(
          base::Report(fmt::format("the stream starts at {}, past the {} valid positions from {} of {:?}", q->offset,
                                   p.valid_size, p.offset, base::dbg(p))));
    }
    // Offset 2, 8 valid positions and memory step 4 against a stream offset of 5: the base offset
    // grows by 12, and 5 positions remain from offset 5. The end of the valid part stays at 10.
    const uint64_t moved = VL_TRY(access_arith::mul(d, p.axis_class_stride));
    base_offset = VL_TRY(access_arith::add(base_offset, moved));
    p.offset = q->offset;
    p.valid_size -= d;
  }
  return {};
}

base::Result<std::optional<uint64_t>, base::Report> AccessInfoList::take_matching(const AxisTagLabel& label,
                                                                                  uint64_t stride, uint64_t factor) {
  const auto found = find_level(infos, std::optional<AxisTagLabel>(label), stride);
  if (found == infos.end()) return std::optional<uint64_t>();
  // Copied out now because the erase below invalidates found.
  const uint64_t memory_step = found->axis_class_stride;
  auto position = static_cast<std::size_t>(found - infos.begin());
  if (position != 0) {
    const unsigned __int128 whole = extent(*found);
    if (whole == 0) return base::unexpected(zero_report("the padded extent", *found));
    // The matched record uses up its own extent of the factor. A factor smaller than that extent
    // becomes 0, which stops the loop below from running.
    factor = static_cast<uint64_t>(factor / whole);
  }
  infos.erase(found);
  // Outer levels of one valid position that the remaining factor steps over whole go too.
  while (position > 0 && factor >= 2) {
    const AccessInfo& before = infos[position - 1];
    if (before.valid_size != 1) break;
    // The valid size is 1 here, so e is never 0. With factor 4, a record of rpad 1 has e = 2, is
    // removed and leaves 2; a next one with e = 4 does not divide 2 and ends the walk.
    const unsigned __int128 e = static_cast<unsigned __int128>(before.lpad) + before.rpad + 1;
    if (factor % e != 0) break;
    factor = static_cast<uint64_t>(factor / e);
    infos.erase(infos.begin() + static_cast<std::ptrdiff_t>(--position));
  }
  return std::optional<uint64_t>(memory_step);
}

base::Result<uint64_t, base::Report> AccessInfoList::find_dummy(uint64_t extent_size, uint64_t memory_stride,
                                                                uint64_t threshold, std::optional<AxisClass> axis_class,
                                                                const std::optional<AxisTagLabel>& label) {
  if (extent_size == 0) return base::unexpected(base::Report("a dummy access of extent 0"));
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const AccessInfo& info = infos[i];
    if (!same_side(info, memory_stride, threshold) || !in_class(info, axis_class)) continue;
    // The trailing padding must hold extent_size - 1 more copies of the valid part: 4 valid
    // positions with rpad 12 can host an extent of 4. A record with no valid positions passes this
    // test, hence the zero checks before the divisions below.
    if (wide_mul(extent_size, info.valid_size) > static_cast<unsigned __int128>(info.valid_size) + info.rpad) continue;
    candidates.push_back(i);
  }
  // Stable, so list order still decides within the named group and within the rest.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](std::size_t i) { return infos[i].named_dummy_axis == label; });
  if (candidates.empty()) return base::unexpected(base::Report(fmt::format("failed to find dummy({})", extent_size)));
  std::size_t chosen = candidates.front();
  if (memory_stride != 1) {
    for (const std::size_t i : candidates) {
      if (infos[i].valid_size == 0) return base::unexpected(zero_report("the valid size", infos[i]));
    }
    const auto distance = [&](std::size_t i) { return abs_diff(extent_size - 1, infos[i].rpad / infos[i].valid_size); };
    // Picks the record whose whole repeats come closest to extent_size - 1. min_element keeps the
    // first of equals, so a named record wins a tie.
    chosen = *std::min_element(candidates.begin(), candidates.end(),
                               [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
  }
  AccessInfo& host = infos[chosen];
  if (host.valid_size == 0) return base::unexpected(zero_report("the valid size", host));
  const uint64_t repeats = host.rpad / host.valid_size;
  host.rpad %= host.valid_size;
  // Counts how often the dummy fits into the repeats, at least once after the candidate test. With
  // valid size 4, rpad 28, memory step 2 and extent 4, there are 7 repeats, u is 2 and l is 8.
  const unsigned __int128 u = (static_cast<unsigned __int128>(repeats) + 1) / extent_size;
  const uint64_t l = VL_TRY(access_arith::mul(host.valid_size, host.axis_class_stride));
  if (u <= 1) return l;
  AccessInfo level;
  level.named_dummy_axis = host.named_dummy_axis;
  level.is_tile = host.is_tile;
  level.stride = 1;
  level.valid_size = 1;
  level.rpad = static_cast<uint64_t>(u - 1);
  // For memory stride 1 the dummy takes the inner step and the left-over level the outer one: in
  // the example above the level steps 32 and the result is 8. Otherwise they swap, with 8 for the
  // level and 16 for the result.
  level.axis_class_stride = VL_TRY(access_arith::mul(memory_stride == 1 ? extent_size : 1, l));
  level.axis_class = host.axis_class;
  const uint64_t result = memory_stride == 1 ? l : VL_TRY(access_arith::narrow(u * l));
  // The insertion may move the records, so host must not be used after it.
  infos.insert(infos.begin() + static_cast<std::ptrdiff_t>(chosen), std::move(level));
  return result;
}

base::Result<std::optional<uint64_t>, base::Report> AccessInfoList::find_tile(uint64_t size, uint64_t memory_stride,
                                                                              uint64_t threshold,
                                                                              std::optional<AxisClass> axis_class,
                                                                              const AxisTagLabel& label) {
  if (size == 0) return base::unexpected(base::Report("a tile access of size 0"));
  const auto fits = [&](const AccessInfo& info, bool exact) {
    // Both paddings must be whole multiples of the size, since they are divided by it later.
    return info.is_tile && same_side(info, memory_stride, threshold) && in_class(info, axis_class) &&
           (exact ? info.valid_size == size : info.valid_size >= size) && info.rpad % size == 0 &&
           info.lpad % size == 0;
  };
  const auto named = [&](const AccessInfo& info) {
    return info.orig_axis && info.orig_axis->text() != "#" && *info.orig_axis == label;
  };
  // A record of exactly the wanted size is preferred; larger ones are tried only when there is
  // none.
  for (const bool exact : {true, false}) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < infos.size(); ++i) {
      if (fits(infos[i], exact)) candidates.push_back(i);
    }
    if (candidates.empty()) continue;
    std::stable_partition(candidates.begin(), candidates.end(), [&](std::size_t i) { return named(infos[i]); });
    const std::size_t chosen =
        *std::min_element(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
          // In the exact pass all distances are 0, so the first candidate wins, a named one if
          // present.
          return abs_diff(infos[a].valid_size, size) < abs_diff(infos[b].valid_size, size);
        });
    AccessInfo& host = infos[chosen];
    host.valid_size /= size;
    host.rpad /= size;
    host.lpad /= size;
    // The tile repeats q times inside the host.
    const uint64_t q = host.valid_size;
    const uint64_t a = host.axis_class_stride;
    // For 8 valid positions of step 2 and size 4, q is 2. With memory stride 1 the tile steps 2
    // and the host moves out to step 8; otherwise the tile steps 4 and the host keeps 2.
    if (q > 1 && memory_stride == 1) {
      host.axis_class_stride = VL_TRY(access_arith::mul(size, a));
      return std::optional<uint64_t>(a);
    }
    if (q > 1) return std::optional<uint64_t>(VL_TRY(access_arith::mul(a, q)));
    return std::optional<uint64_t>(a);
  }
  // Unlike find_dummy, finding no host is an empty result and not an error.
  return std::optional<uint64_t>();
}

}  // namespace npu_ir_common
