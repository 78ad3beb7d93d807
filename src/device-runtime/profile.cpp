/*
 * Decodes two kinds of raw profile buffers into records and turns their cycle stamps into
 * intervals of wall time. The parsers only split bytes; the pairing functions then match the
 * stamps of equal key in the order given and convert both ends relative to a ProfileBase, which
 * ties one cycle count to one time. Both pairing functions share pair_stamps and differ only in
 * the key and cycle they read from a record.
 */
#include "device-runtime/profile.h"

#include <boost/unordered/unordered_flat_map.hpp>

#include <limits>
#include <utility>

#include "base/event.h"
#include "base/overloaded.h"

namespace device_runtime::profile {

namespace {

constexpr const char* kProfileTarget = "device_runtime::profile";
constexpr size_t kHeadSize = 16;
constexpr size_t kRecordSize = 16;

// The first byte is the lowest: 0x34, 0x12 gives 0x1234. Takes at most 8 bytes, as a ninth would
// shift past the width of the value.
uint64_t little_endian(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

// The frequency to convert with, announcing the default once.
base::Result<uint32_t, ProfileError> frequency_of(std::optional<uint32_t> frequency_mhz) {
  if (!frequency_mhz) {
    VL_TRACE(kProfileTarget,
             "will use default profiling frequency ({}MHz), it cuases profile mismatch when actual frequency is "
             "different with this",
             kDefaultProfilingFrequencyMhz);
    return kDefaultProfilingFrequencyMhz;
  }
  // Refused here because convert divides by it.
  if (*frequency_mhz == 0) return base::unexpected(ProfileError(profile_error::ZeroFrequency{}));
  return *frequency_mhz;
}

// The cycle difference in nanoseconds is below 2^74: it is computed in 128 bits, and only a
// time past the range of ProfileTime is refused.
base::Result<CycleTime, ProfileError> convert(const ProfileBase& base, uint64_t cycle, uint32_t frequency_mhz) {
  using Wide = __int128;
  const bool before = cycle < base.cycle;
  // The smaller count is taken from the larger, so the unsigned difference never wraps; the sign
  // is put back when the time is added. With base cycle 1000 at 500 MHz, cycle 3000 lies 2000 *
  // 1000 / 500 = 4000 ns after the base time, and cycle 400 lies 1200 ns before it.
  const Wide cycles = before ? Wide{base.cycle - cycle} : Wide{cycle - base.cycle};
  const Wide nanoseconds = cycles * 1000 / frequency_mhz;
  const Wide time = Wide{base.time.time_since_epoch().count()} + (before ? -nanoseconds : nanoseconds);
  if (time < std::numeric_limits<int64_t>::min() || time > std::numeric_limits<int64_t>::max()) {
    return base::unexpected(ProfileError(profile_error::TimeOutOfRange{cycle}));
  }
  return CycleTime{before, ProfileTime(std::chrono::nanoseconds(static_cast<int64_t>(time)))};
}

// The first stamp of a key opens an interval, the next one closes it and a third opens another:
// 100, 250, 300 under one key yield 100 to 250, and the 300 left open is dropped without a trace.
// An interval keeps the closing record, and intervals come in the order they close. Reversed pairs
// and those that begin before the base are skipped, while a time out of range fails the whole
// call.
template <class Record, class KeyOf, class CycleOf>
base::Result<std::vector<ProfileInterval<Record>>, ProfileError> pair_stamps(std::vector<Record> records,
                                                                             const ProfileBase& base,
                                                                             std::optional<uint32_t> frequency_mhz,
                                                                             KeyOf key_of, CycleOf cycle_of) {
  // Resolved once, before the loop, so a frequency of 0 fails even when there are no records.
  const uint32_t frequency = VL_TRY(frequency_of(frequency_mhz));
  using Key = decltype(key_of(records.front()));
  boost::unordered_flat_map<Key, uint64_t> begins;
  std::vector<ProfileInterval<Record>> intervals;
  intervals.reserve(records.size());
  for (Record& record : records) {
    const uint64_t end = cycle_of(record);
    const auto [open, inserted] = begins.try_emplace(key_of(record), end);
    if (inserted) continue;
    // Read before the erase, which invalidates the iterator.
    const uint64_t begin = open->second;
    begins.erase(open);
    if (end <= begin) {
      VL_TRACE(kProfileTarget, "reversed order, ignore this. It may caused by profile queue overflow");
      continue;
    }
    const CycleTime begin_time = VL_TRY(convert(base, begin, frequency));
    if (begin_time.before_base) {
      VL_TRACE(kProfileTarget, "begin cycle of profile record is earlier than base cycle");
      continue;
    }
    const CycleTime end_time = VL_TRY(convert(base, end, frequency));
    if (end_time.before_base) {
      VL_TRACE(kProfileTarget, "end cycle of profile record is earlier than base cycle");
      continue;
    }
    intervals.push_back({begin_time.time, end_time.time, std::move(record), begin, end});
  }
  return intervals;
}

}  // namespace

uint64_t PertProfileRecord::item() const { return little_endian(std::span(bytes).first(8)); }

// Six bytes, 10 to 15, so a cycle stays below 2^48, the same width as in a profile queue entry.
uint64_t PertProfileRecord::cycle() const { return little_endian(std::span(bytes).subspan(10, 6)); }

fmt::appender format_display(fmt::appender out, const ProfileError& error) {
  namespace e = profile_error;
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const e::ZeroFrequency&) const {
      return fmt::format_to(out, "the profiling frequency is 0 MHz");
    }
    fmt::appender operator()(const e::ShortBuffer& v) const {
      return fmt::format_to(out, "a profile buffer of {} bytes is shorter than its 16-byte head", v.size);
    }
    fmt::appender operator()(const e::TimeOutOfRange& v) const {
      return fmt::format_to(out, "the time of profile cycle {} is out of range", v.cycle);
    }
  };
  return base::visit_text(error, Text{out});
}

// Reads whole 8-byte words; a shorter rest at the end is ignored.
std::vector<ProfileQueueEntry> parse_profile_queue(std::span<const uint8_t> bytes) {
  std::vector<ProfileQueueEntry> entries;
  entries.reserve(bytes.size() / 8);
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    const uint64_t word = little_endian(bytes.subspan(at, 8));
    // The low 14 bits and the upper 48 are kept, bits 14 and 15 are masked away: 0x64'C005 splits
    // into 5 and 100.
    entries.push_back({word & 0x3fff, word >> 16, false});
  }
  return entries;
}

base::Result<std::vector<PertProfileRecord>, ProfileError> read_pert_profile(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeadSize) return base::unexpected(ProfileError(profile_error::ShortBuffer{bytes.size()}));
  const uint64_t count = little_endian(bytes.first(8));
  VL_DEBUG(kProfileTarget, "pert_profile: read pert profile from device({})", count);
  // The count comes from the device and may exceed what the buffer holds: with a count of 5, a
  // buffer of 56 bytes yields (56 - 16) / 16 = 2 records. The size check above keeps the
  // subtraction from wrapping.
  const uint64_t fitting = std::min<uint64_t>(count, (bytes.size() - kHeadSize) / kRecordSize);
  std::vector<PertProfileRecord> records(fitting);
  for (size_t k = 0; k < fitting; ++k) {
    const auto record = bytes.subspan(kHeadSize + k * kRecordSize, kRecordSize);
    std::copy(record.begin(), record.end(), records[k].bytes.begin());
  }
  return records;
}

base::Result<CycleTime, ProfileError> cycle_to_time(const ProfileBase& base, uint64_t cycle,
                                                    std::optional<uint32_t> frequency_mhz) {
  // A cycle before the base is no failure here: the caller gets the earlier time with before_base
  // set.
  return convert(base, cycle, VL_TRY(frequency_of(frequency_mhz)));
}

base::Result<std::vector<ProfileInterval<ProfileQueueEntry>>, ProfileError> pair_profile_queue_entries(
    std::vector<ProfileQueueEntry> entries, const ProfileBase& base, std::optional<uint32_t> frequency_mhz) {
  return pair_stamps(
      std::move(entries), base, frequency_mhz, [](const ProfileQueueEntry& e) { return e.uid; },
      [](const ProfileQueueEntry& e) { return e.cycle; });
}

base::Result<std::vector<ProfileInterval<PertProfileRecord>>, ProfileError> pair_pert_profile_records(
    std::vector<PertProfileRecord> records, const ProfileBase& base, std::optional<uint32_t> frequency_mhz) {
  // The kind is part of the key, so stamps of one item but different kinds never close each other.
  return pair_stamps(
      std::move(records), base, frequency_mhz, [](const PertProfileRecord& r) { return std::pair(r.item(), r.kind()); },
      [](const PertProfileRecord& r) { return r.cycle(); });
}

}  // namespace device_runtime::profile
