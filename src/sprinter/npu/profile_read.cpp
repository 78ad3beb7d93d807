/*
 * Turns the cycle stamps of a profiled run into log spans that carry wall-clock times.
 * start_profile_readers spawns a detached read_profile for each cluster that has regions, and the
 * readers share one mutex around the card's profile area. Each reader handles the tensor-unit
 * regions first and passes the time base found there to read_pert, so both kinds of span lie on
 * one clock. When the tensor-unit part did not run, read_pert derives a base from its own records.
 */
#include "sprinter/npu/profile_read.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/debug.h"
#include "base/event.h"
#include "base/float_text.h"
#include "device-runtime/config.h"
#include "device-runtime/profile.h"
#include "pert-ipc/insts.h"

namespace sprinter {

namespace {

namespace c = device_runtime::device_command;
namespace profile = device_runtime::profile;
using base::async::Task;

constexpr const char* kProfileReadTarget = "velmora_sprinter::npu::core";
constexpr uint32_t kFrequencyMhz = 2000;
constexpr uint64_t kSlotBytes = 16;

// Reads `size` bytes of DRAM through the reader's device, after the commands in `before`.
Task<base::Result<std::vector<uint8_t>, NpuError>> read_dram(const ProfileReadRequest& request, uint64_t address,
                                                             uint64_t size, device_runtime::Commands before) {
  // The read command holds only a raw view of this buffer, so the shared pointer is handed to
  // execute_on along with it.
  auto bytes = std::make_shared<std::vector<uint8_t>>(size);
  // Appended last, so that commands in `before`, such as the flush from read_pert, come ahead of
  // the read.
  before.push_back(c::Read{address, hal2::IoBuffer::view(bytes->data(), bytes->size())});
  base::Result<void, NpuError> read =
      co_await request.core->execute_on(request.cluster_index, std::move(before), bytes);
  VL_CO_TRY(std::move(read));
  co_return std::move(*bytes);
}

// Seconds and nanoseconds since the epoch; nothing for a time before it.
std::optional<std::pair<int64_t, int64_t>> epoch_time(profile::ProfileTime time) {
  const int64_t nanoseconds = time.time_since_epoch().count();
  // Division and remainder of a negative count would both come out negative or zero, which is no
  // valid seconds and nanoseconds pair. A count of 1'500'000'000 gives 1 and 500'000'000.
  if (nanoseconds < 0) return std::nullopt;
  return std::pair<int64_t, int64_t>(nanoseconds / 1'000'000'000, nanoseconds % 1'000'000'000);
}

// The wall-clock time of the base cycle: the reference time less the cycles from the base to
// the end; the reference time itself when that is not representable.
profile::ProfileBase time_base(std::chrono::system_clock::time_point reference, uint64_t base_cycle,
                               uint64_t end_cycle) {
  const profile::ProfileTime end = std::chrono::time_point_cast<std::chrono::nanoseconds>(reference);
  // The known point is the end of the run, so the conversion goes backwards from it to the lower
  // base cycle.
  const profile::ProfileBase at_end{end, end_cycle};
  base::Result<profile::CycleTime, profile::ProfileError> start =
      profile::cycle_to_time(at_end, base_cycle, kFrequencyMhz);
  return profile::ProfileBase{start ? start->time : end, base_cycle};
}

// Opens and closes a span whose times are the interval's, or warns and skips an interval whose
// times precede the epoch.
template <class Record, class Fields>
void emit(const char* target, const char* name, const profile::ProfileInterval<Record>& interval, Fields fields) {
  const std::optional<std::pair<int64_t, int64_t>> begin = epoch_time(interval.begin);
  const std::optional<std::pair<int64_t, int64_t>> end = epoch_time(interval.end);
  if (!begin || !end) {
    VL_WARN(kProfileReadTarget, "profile cycles {} to {} fall before the UNIX epoch; their span is dropped", interval.begin_cycle,
            interval.end_cycle);
    return;
  }
  // This span lasts only as long as the call; the measured interval travels in the fields that the
  // callback writes.
  base::log::Span span(base::log::Level::Info, target, name);
  if (!span.is_enabled()) return;
  fields(span, *begin, *end);
}

// The outermost two records of a region that passed the checks, copied because the parsed records
// go away with each loop pass.
struct KeptRegion {
  profile::ProfileQueueEntry first;
  profile::ProfileQueueEntry last;
  std::string label;
};

// The tensor-unit part: the time base it found, when any region passed.
Task<std::optional<profile::ProfileBase>> read_tensor_unit(const ProfileReadRequest& request, bool* stop) {
  std::vector<KeptRegion> kept;
  for (const ProfileRegion& region : request.regions) {
    device_runtime::Commands nothing_before;
    // The capacity is read in full, whatever the task filled: 64 slots make a read of 1024 bytes.
    base::Result<std::vector<uint8_t>, NpuError> bytes =
        co_await read_dram(request, region.address, region.slots * kSlotBytes, std::move(nothing_before));
    // One failed read gives up the whole reader: regions kept so far are dropped, and the stop
    // flag keeps read_profile from going on to the card's part.
    if (!bytes) {
      VL_WARN(kProfileReadTarget, "Failed to read profile data for {}, some profile data will be dropped", *request.core);
      *stop = true;
      co_return std::nullopt;
    }
    std::vector<profile::ProfileQueueEntry> records = profile::parse_profile_queue(*bytes);
    // An interval needs a begin and an end, so a region with fewer than two records is passed over
    // without a warning.
    if (records.size() < 2) continue;
    const profile::ProfileQueueEntry& first = records.front();
    const profile::ProfileQueueEntry& last = records.back();
    // Both outer records must carry uid 0, and the cycles must start above zero and strictly rise.
    // A first and last cycle of 500 each is refused, as the region would have no length.
    if (first.uid != 0 || last.uid != 0 || first.cycle == 0 || first.cycle >= last.cycle) {
      VL_WARN(kProfileReadTarget, "unexpected profile data (maybe read garbage): {} items", records.size());
      continue;
    }
    kept.push_back({first, last, region.label});
  }
  // With no region kept there is no time base, and the stop flag ends the reader before the card's
  // part.
  if (kept.empty()) {
    *stop = true;
    co_return std::nullopt;
  }
  // All kept regions share one base, which preserves their distances from each other. Regions
  // spanning cycles 1000 to 5000 and 3000 to 9000 give base 1000 and end 9000; those 8000 cycles
  // at 2000 MHz put the base 4 microseconds before the reference time.
  uint64_t base_cycle = UINT64_MAX;
  uint64_t end_cycle = 0;
  for (const KeptRegion& region : kept) {
    base_cycle = std::min(base_cycle, region.first.cycle);
    end_cycle = std::max(end_cycle, region.last.cycle);
  }
  const profile::ProfileBase base = time_base(request.reference_time, base_cycle, end_cycle);
  std::string ratio_p;
  std::string ratio_d;
  // Both texts stay empty without a decode ratio; a decode ratio given alone reports the prompt
  // ratio as zero.
  if (request.sampling && request.sampling->decode_ratio) {
    ratio_p = ratio_text(request.sampling->prompt_ratio.value_or(0.0F));
    ratio_d = ratio_text(*request.sampling->decode_ratio);
  }
  const uint64_t samples = request.sampling ? request.sampling->samples : 0;
  for (const KeptRegion& region : kept) {
    // Only the outer two records are paired, so records in between do not become spans of their
    // own.
    auto intervals = profile::pair_profile_queue_entries({region.first, region.last}, base, kFrequencyMhz);
    if (!intervals) {
      VL_WARN(kProfileReadTarget, "the profile of {} is dropped: {}", region.label, intervals.error());
      continue;
    }
    // Guards the back() calls below, which need at least one interval.
    if (intervals->empty()) continue;
    emit("telemetry_core", "NPU Task", intervals->back(), [&](base::log::Span& span, auto begin, auto end) {
      const auto& interval = intervals->back();
      span.field("name", region.label)
          .field("cat", "NPU")
          .field("pid", request.trace_process_id)
          .field("device_name", request.device_name)
          // Signed: the exporters read a thread id from a signed integer, and an unsigned field
          // reaches them as text.
          .field("tid", int64_t{0})
          .field("thread.id", int64_t{0})
          .field("thread.name", "TensorUnit")
          .field("cycle_begin", interval.begin_cycle)
          .field("cycle_end", interval.end_cycle)
          .field("cycle_actual", interval.end_cycle - interval.begin_cycle)
          .field("span_start_sec", begin.first)
          .field("span_start_nsec", begin.second)
          .field("span_end_sec", end.first)
          .field("span_end_nsec", end.second)
          .field("sp_ratio_p", ratio_p)
          .field("sp_ratio_d", ratio_d)
          .field("samples", samples);
    });
  }
  co_return base;
}

Task<void> read_pert(const ProfileReadRequest& request, std::optional<profile::ProfileBase> base) {
  // Declared outside the block so that the lock is released before the records are parsed and
  // logged.
  std::vector<uint8_t> bytes;
  {
    // Held over both the flush and the read, so that another reader of this run cannot flush into
    // the same area in between.
    const base::async::MutexGuard<PertArea> area = co_await request.pert_area->lock();
    device_runtime::Commands flush;
    // The instruction gets a 32-bit length, so the size is capped before the cast: 0x100000000
    // becomes 0xffffffff, where a plain cast would give 0.
    flush.push_back(c::Execute{
        pert_ipc::Program{{},
                          pert_ipc::PertInst::with_len_13(
                              area->address, static_cast<uint32_t>(std::min<uint64_t>(area->size, UINT32_MAX)))}});
    base::Result<std::vector<uint8_t>, NpuError> read =
        co_await read_dram(request, area->address, area->size, std::move(flush));
    if (!read) {
      VL_WARN(kProfileReadTarget, "Failed to read pert profile from device, Err({:?})", base::dbg(read.error()));
      co_return;
    }
    bytes = std::move(*read);
  }
  base::Result<std::vector<profile::PertProfileRecord>, profile::ProfileError> records =
      profile::read_pert_profile(bytes);
  // Without records and without a base, the minimum and maximum below would keep their starting
  // values and give a meaningless base.
  if (!records || (records->empty() && !base)) co_return;
  if (!base) {
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
    for (const profile::PertProfileRecord& record : *records) {
      lowest = std::min(lowest, record.cycle());
      highest = std::max(highest, record.cycle());
    }
    // Same rule as for the regions: the highest cycle seen is taken as the reference time.
    base = time_base(request.reference_time, lowest, highest);
  }
  auto intervals = profile::pair_pert_profile_records(std::move(*records), *base, kFrequencyMhz);
  if (!intervals) {
    VL_WARN(kProfileReadTarget, "the card's profile is dropped: {}", intervals.error());
    co_return;
  }
  for (const auto& interval : *intervals) {
    emit("PERT", "pert", interval, [&](base::log::Span& span, auto begin, auto end) {
      span.field("cat", "PERT")
          .field("name", fmt::format("{}", interval.record.kind()))
          .field("uid", interval.record.item())
          .field("pid", uint64_t{request.trace_thread_id})
          .field("begin_cycle", interval.begin_cycle)
          .field("end_cycle", interval.end_cycle)
          .field("span_start_sec", begin.first)
          .field("span_start_nsec", begin.second)
          .field("span_end_sec", end.first)
          .field("span_end_nsec", end.second)
          .field("span_type", "async");
    });
  }
}

}  // namespace

// Rounding happens on the scaled value, before formatting: 0.125 becomes 12.5, then 13, then 0.13.
std::string ratio_text(float ratio) { return base::float_fixed_text(std::round(double{ratio} * 100) / 100, 2); }

// Takes the request by value because the task is detached; the inner readers borrow it by
// reference from this coroutine's frame while they are awaited.
Task<void> read_profile(ProfileReadRequest request) {
  std::optional<profile::ProfileBase> base;
  const base::Result<base::log::LevelFilter, device_runtime::config::SettingError> level =
      device_runtime::config::tuc_profile_level();
  // A level setting that cannot be read skips the tensor-unit part just as a low level does, and
  // the card's part then runs with an empty base.
  if (level && *level > base::log::LevelFilter::Error) {
    bool stop = false;
    base = co_await read_tensor_unit(request, &stop);
    if (stop) co_return;
  }
  if (device_runtime::config::enable_pert_profile()) co_await read_pert(request, base);
}

void start_profile_readers(const NpuCore& core, std::vector<std::vector<ProfileRegion>> regions,
                           std::optional<ProfileSampling> sampling, PertArea pert_area,
                           std::chrono::system_clock::time_point reference_time,
                           std::shared_ptr<const void> keep_alive) {
  // A single mutex for all readers of the run, since every one of them flushes and reads the same
  // card area.
  const auto area = std::make_shared<base::async::Mutex<PertArea>>(pert_area);
  const boost::container::small_vector<NpuDevice, 2> clusters = core->clusters();
  for (size_t i = 0; i < clusters.size() && i < regions.size(); ++i) {
    const NpuDevice& cluster = clusters[i];
    // Device 1 with cores 0 to 1 gives track 1001, hence process id 100001001 and thread id
    // 101001.
    const uint64_t track =
        uint64_t{cluster.device_idx} * 1000 + uint64_t{cluster.first_core_idx} * 10 + cluster.last_core_idx;
    // The values follow the field order of ProfileReadRequest, with `i` as cluster_index. Each
    // region list is moved out once, while `keep_alive` is copied into every request, so the
    // memory stays held until the last reader ends.
    ProfileReadRequest request{std::move(regions[i]),
                               cluster.device_file_names().back(),
                               100'000'000 + track,
                               static_cast<uint32_t>(100'000 + track),
                               i,
                               core,
                               area,
                               sampling,
                               reference_time,
                               keep_alive};
    (void)base::async::spawn(read_profile(std::move(request)));
  }
}

}  // namespace sprinter
