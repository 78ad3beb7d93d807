// The scheduler state records: their JSON text and the spans that carry them.
#include "generator/scheduler/scheduler_state_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "base/event.h"
#include "generator/tests/event_recorder.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator {
namespace {

// Builds an action with just the fields that its JSON shows. An absent ratio is a case of its own
// and comes out as null.
DecoderAction action_on(sprinter::Device device, std::vector<SampleId> ids, std::optional<SparseSelectRatio> ratio) {
  DecoderAction action;
  action.pipeline_id = 3;
  action.device = device;
  action.meta.sample_ids = std::move(ids);
  action.meta.sparse_select_ratio = ratio;
  return action;
}

// Empty tables must still give each key, with an empty object or list as its value. The filled
// tables then pin the key order and the text of devices and ratios.
TEST(SchedulerStateLog, JsonOfEmptyAndFilledTables) {
  EXPECT_EQ(scheduler_state_json({}, {}, {}),
            R"({"num_free_blocks":{},"request_pool_status":{"inner":{}},"executor_status":{}})");
  EXPECT_EQ(action_metadata_json({}), R"({"action_metadata_inners":[]})");

  std::map<std::uint64_t, RequestPool> pools;
  // Indexing creates pool 1. The message is emplaced into a vector that is then moved in, since a
  // braced list would have to copy it. One prefill gives the counts 1 total, 1 prefill and 0
  // decode.
  pools[1].add_requests([] {
    std::vector<RequestMessage> messages;
    messages.emplace_back(test::prefill_request(7, {1, 2}).request);
    return messages;
  }());
  const ExecutorStatus status{{sprinter::NpuDevice{1, 0, 7}, 2}, {sprinter::CpuDevice{}, 0}};
  // Number and device keys become strings, as JSON object keys must be. The later pieces use the
  // raw string delimiter j because the device text contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(scheduler_state_json({{1, 12}}, status, pools),
            R"({"num_free_blocks":{"1":12},"request_pool_status":{"inner":{"1":{"total_requests":1,)"
            R"j("prefill_requests":1,"decode_requests":0}}},"executor_status":{"Device::npu_fused(1, 0..=7)":2,)j"
            R"j("Device::cpu()":0}})j");

  std::vector<DecoderAction> actions;
  // With no first value the ratio is written as Greedy with the second value alone.
  actions.push_back(action_on(sprinter::NpuDevice{1, 0, 7}, {4, 5}, SparseSelectRatio{std::nullopt, 0.5F}));
  // With both values it is written as Beam with a pair. JSON has no NaN, so that value becomes
  // null, and the empty id list stays a list.
  actions.push_back(action_on(sprinter::CpuDevice{}, {}, SparseSelectRatio{0.25F, std::nanf("")}));
  // A range of one element keeps both ends, as 3:3.
  actions.push_back(action_on(sprinter::NpuDevice{0, 3, 3}, {9}, std::nullopt));
  EXPECT_EQ(action_metadata_json(actions),
            R"({"action_metadata_inners":[)"
            R"({"pipeline_id":3,"device":{"Npu":{"device_idx":"1","pe":"0:7"}},"sample_ids":[4,5],)"
            R"("sparse_select_ratio":{"Greedy":0.5}},)"
            R"({"pipeline_id":3,"device":{"Cpu":{"index":0,"flags":0}},"sample_ids":[],)"
            R"("sparse_select_ratio":{"Beam":[0.25,null]}},)"
            R"({"pipeline_id":3,"device":{"Npu":{"device_idx":"0","pe":"3:3"}},"sample_ids":[9],)"
            R"("sparse_select_ratio":null}]})");
}

TEST(SchedulerStateLog, OneClosedSpanPerRecordOnlyWhileInfoIsOn) {
  // Held in an optional so that the recorder can be ended before the test does; the check after
  // the reset needs it gone.
  std::optional<test::RecordedEvents> recorded(std::in_place);
  // The maximum level is shared by the whole process, so it is saved here and put back before the
  // first expectation.
  const base::log::LevelFilter level = base::log::max_level();
  base::log::set_max_level(base::log::LevelFilter::Info);
  // The last argument picks the span's label: true gives PriorScheduler, false PostScheduler.
  log_scheduler_state({}, {}, {}, true);
  log_scheduler_state({}, {}, {}, false);
  log_action_metadata({});
  // At Warn the two calls that follow must add nothing, so the final list holds just the three
  // spans recorded at Info.
  base::log::set_max_level(base::log::LevelFilter::Warn);
  log_scheduler_state({}, {}, {}, true);
  log_action_metadata({});
  base::log::set_max_level(level);
  // Taken before the reset, which destroys the recorder.
  const std::vector<std::string> spans = recorded->spans();
  recorded.reset();
  // Back on the text sink, which shows no closed span, nothing is built.
  EXPECT_FALSE(state_records_wanted());
  const std::string empty_state = R"({"num_free_blocks":{},"request_pool_status":{"inner":{}},"executor_status":{}})";
  EXPECT_EQ(spans, (std::vector<std::string>{
                       "scheduler_state SchedulerState keyvalue PriorScheduler " + empty_state,
                       "scheduler_state SchedulerState keyvalue PostScheduler " + empty_state,
                       R"(scheduler_state ActionMetadata keyvalue Action {"action_metadata_inners":[]})"}));
}

}  // namespace
}  // namespace generator
