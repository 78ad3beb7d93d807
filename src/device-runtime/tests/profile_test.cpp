/*
 * Tests how profile data from a device becomes intervals in wall-clock time. Raw bytes are parsed
 * into queue entries or PERT records, a cycle is converted to a time from a known base and
 * frequency, and two records with the same key are paired into an interval. The inputs are built
 * byte by byte, so the tests also fix the binary layouts. Pairing reports dropped records only
 * through the log, which TraceCapture collects.
 */
#include "device-runtime/profile.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/event.h"

namespace device_runtime::profile {
namespace {

using std::chrono::nanoseconds;

// A fixed whole second, so expected times can be written as small offsets from it.
const ProfileTime kT = ProfileTime(nanoseconds(1'700'000'000'000'000'000));

// Collects log messages of the profile module while it lives, then puts the previous subscriber
// and level back. Both settings are global to the process, so captures must end in the reverse
// order of their start.
class TraceCapture : public base::log::Subscriber {
 public:
  TraceCapture() {
    previous_level_ = base::log::max_level();
    base::log::set_max_level(base::log::LevelFilter::Trace);
    // The empty deleter is needed because the object belongs to the test's stack; the log must not
    // delete it when the last pointer goes.
    previous_ = base::log::set_subscriber(std::shared_ptr<Subscriber>(this, [](Subscriber*) {}));
  }
  ~TraceCapture() override {
    base::log::set_subscriber(previous_);
    base::log::set_max_level(previous_level_);
  }
  void on_event(const base::log::Event& event) override {
    const std::lock_guard lock(mutex_);
    // Other modules log to the same subscriber, and their events would upset the exact comparison
    // of messages.
    if (event.target == "device_runtime::profile") messages.push_back(event.message);
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}

  std::vector<std::string> messages;

 private:
  std::mutex mutex_;
  std::shared_ptr<Subscriber> previous_;
  base::log::LevelFilter previous_level_;
};

// Lowest byte first: 10 gives 0a followed by seven zero bytes.
std::vector<uint8_t> le64(uint64_t value) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

// Lays out the 16 bytes of a record: the item in bytes 0 to 7, the kind in byte 8, a filler in
// byte 9, and the low 48 bits of the cycle in bytes 10 to 15, lowest byte first.
PertProfileRecord pert_record(uint64_t item, uint8_t kind, uint64_t cycle) {
  PertProfileRecord record;
  for (int i = 0; i < 8; ++i) record.bytes[i] = static_cast<uint8_t>(item >> (8 * i));
  record.bytes[8] = kind;
  // Nonzero on purpose, so a reader that drew this byte into the cycle or the kind would give a
  // wrong value.
  record.bytes[9] = 0xee;
  for (int i = 0; i < 6; ++i) record.bytes[10 + i] = static_cast<uint8_t>(cycle >> (8 * i));
  return record;
}

TEST(Profile, QueueWords) {
  // The low 14 bits are the id and the top 48 the cycle. Bits 14 and 15 are set here and must not
  // reach the id, which stays 5; bit 48 of the word is bit 32 of the cycle.
  std::vector<uint8_t> bytes = le64(5 | 0xc000 | (uint64_t{1} << 48));
  const std::vector<uint8_t> second = le64(0x3fff | (0xffffffffffffull << 16));
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), {1, 2, 3});  // not a whole word
  EXPECT_EQ(parse_profile_queue(bytes),
            (std::vector<ProfileQueueEntry>{{5, uint64_t{1} << 32, false}, {0x3fff, 0xffffffffffff, false}}));
  EXPECT_TRUE(parse_profile_queue(std::vector<uint8_t>(7)).empty());
}

TEST(Profile, PertBuffer) {
  std::vector<uint8_t> bytes = le64(10);
  bytes.resize(16);
  for (uint64_t k = 0; k < 3; ++k) {
    const PertProfileRecord record = pert_record(k, 1, 100 + k);
    bytes.insert(bytes.end(), record.bytes.begin(), record.bytes.end());
  }
  bytes.resize(bytes.size() + 15);  // part of a fourth record
  const auto records = read_pert_profile(bytes);
  ASSERT_TRUE(records.has_value());
  // The smaller of the stated count and the whole records present decides, so the 15 trailing
  // bytes are left out.
  ASSERT_EQ(records->size(), 3u);  // the count says 10
  EXPECT_EQ((*records)[2], pert_record(2, 1, 102));
  EXPECT_EQ((*records)[2].item(), 2u);
  EXPECT_EQ((*records)[2].cycle(), 102u);

  std::vector<uint8_t> head = le64(1);
  head.resize(16);
  // A bare head is valid even though its count says 1; only a buffer shorter than the head is an
  // error.
  EXPECT_TRUE(read_pert_profile(head).value().empty());
  const auto short_buffer = read_pert_profile(std::vector<uint8_t>(15));
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_EQ(fmt::format("{}", short_buffer.error()), "a profile buffer of 15 bytes is shorter than its 16-byte head");
}

TEST(Profile, CycleToTime) {
  const ProfileBase base{kT, 1000};
  // Nanoseconds are cycles x 1000 / MHz: 2000 cycles after the base at 2000 MHz make 1000 ns.
  EXPECT_EQ(cycle_to_time(base, 3000, 2000).value(), (CycleTime{false, kT + nanoseconds(1000)}));
  EXPECT_EQ(cycle_to_time(base, 1000, 2000).value(), (CycleTime{false, kT}));
  // The flag marks a cycle before the base. The distance is truncated towards zero, so the time
  // equals the base and only the flag tells them apart.
  EXPECT_EQ(cycle_to_time(base, 999, 2000).value(), (CycleTime{true, kT}));  // 0.5 ns truncates
  EXPECT_EQ(cycle_to_time(base, 0, 1).value(), (CycleTime{true, kT - nanoseconds(1'000'000)}));
  // Without a frequency 2000 MHz is used, giving the same time as the first case.
  EXPECT_EQ(cycle_to_time(base, 3000, std::nullopt).value(), (CycleTime{false, kT + nanoseconds(1000)}));

  // The product of a 64-bit cycle difference and 1000 needs more than 64 bits.
  const uint64_t top = ~0ull;
  // (2^64 - 1) x 1000 / 2000 truncates to 2^63 - 1, the largest time that fits; a base one
  // nanosecond later tips it over.
  EXPECT_EQ(cycle_to_time({ProfileTime(), 0}, top, 2000).value().time.time_since_epoch().count(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(fmt::format("{}", cycle_to_time({ProfileTime(nanoseconds(1)), 0}, top, 2000).error()),
            "the time of profile cycle 18446744073709551615 is out of range");
  EXPECT_EQ(cycle_to_time(base, top, 1).error(), ProfileError(profile_error::TimeOutOfRange{top}));
  EXPECT_EQ(fmt::format("{}", cycle_to_time(base, 3000, 0).error()), "the profiling frequency is 0 MHz");
}

TEST(Profile, Pairing) {
  const ProfileBase base{kT, 450};
  const TraceCapture capture;
  const std::vector<ProfileQueueEntry> entries = {
      {1, 500, false},  {2, 600, false},  {1, 500, false},   // 1: end not after begin
      {3, 400, false},  {3, 600, false},                     // 3: begins before the base
      {4, 700, false},  {4, 900, false},                     // 4: a whole interval
      {2, 500, false},                                       // 2: ends before it began
      {5, 1000, false}, {5, 3000, false}, {5, 4000, false},  // 5: first two pair, third dropped silently
  };
  // At the default 2000 MHz a cycle lasts half a nanosecond: entry 4 begins at (700 - 450) / 2 =
  // 125 ns and ends at (900 - 450) / 2 = 225 ns. An interval keeps the record that closed it.
  const auto intervals = pair_profile_queue_entries(entries, base, std::nullopt);
  ASSERT_TRUE(intervals.has_value());
  EXPECT_EQ(*intervals, (std::vector<ProfileInterval<ProfileQueueEntry>>{
                            {kT + nanoseconds(125), kT + nanoseconds(225), {4, 900, false}, 700, 900},
                            {kT + nanoseconds(275), kT + nanoseconds(1275), {5, 3000, false}, 1000, 3000},
                        }));
  // After the warning about the frequency, messages follow the order in which pairs close, so id
  // 2, opened early but closed after id 4, comes last.
  EXPECT_EQ(capture.messages,
            (std::vector<std::string>{
                "will use default profiling frequency (2000MHz), it cuases profile mismatch when actual frequency is "
                "different with this",
                "reversed order, ignore this. It may caused by profile queue overflow",
                "begin cycle of profile record is earlier than base cycle",
                "reversed order, ignore this. It may caused by profile queue overflow",
            }));

  EXPECT_EQ(pair_profile_queue_entries(entries, base, 0).error(), ProfileError(profile_error::ZeroFrequency{}));
  EXPECT_TRUE(pair_profile_queue_entries({}, base, 1000).value().empty());
}

// PERT records pair by item and kind together; the byte between them is not looked at.
TEST(Profile, PertRecordsPairByItemAndKind) {
  const ProfileBase base{kT, 0};
  const std::vector<PertProfileRecord> records = {
      pert_record(7, 1, 100),
      pert_record(7, 2, 200),
      pert_record(7, 1, 300),
      pert_record(7, 2, 500),
  };
  // The kinds overlap for item 7: cycle 100 pairs with 300 and 200 with 500. At 1000 MHz and base
  // cycle 0, cycles read directly as nanoseconds.
  const auto intervals = pair_pert_profile_records(records, base, 1000);
  ASSERT_TRUE(intervals.has_value());
  ASSERT_EQ(intervals->size(), 2u);
  EXPECT_EQ((*intervals)[0].record, records[2]);
  EXPECT_EQ((*intervals)[0].begin, kT + nanoseconds(100));
  EXPECT_EQ((*intervals)[1].begin_cycle, 200u);
  EXPECT_EQ((*intervals)[1].end, kT + nanoseconds(500));
  // The first record falls exactly on the latest time there is, the second 2^48 - 1 cycles later.
  // One time out of range refuses the whole call instead of dropping the pair.
  const auto refused = pair_pert_profile_records({pert_record(1, 0, 0), pert_record(1, 0, ~0ull >> 16)},
                                                 ProfileBase{ProfileTime::max(), 0}, 1);
  EXPECT_EQ(refused.error(), ProfileError(profile_error::TimeOutOfRange{~0ull >> 16}));
}

}  // namespace
}  // namespace device_runtime::profile
