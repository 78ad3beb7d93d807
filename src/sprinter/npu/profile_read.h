// Reading back what the card recorded during a profiled run: the tensor-unit regions (64-bit
// cycle stamps the task wrote) become one "NPU Task" span per region, the records of the card's
// own profile one "pert" span each. Device cycles (2000 MHz) are placed on the wall clock by
// counting back from the time the run ended. One detached task per half of the core; nothing
// is returned: problems are logged and end the task quietly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/mutex.h"
#include "base/async/task.h"
#include "sprinter/npu/core.h"

namespace sprinter {

// A tensor-unit profile region: its label (the span's name), its DRAM address and its capacity
// in 16-byte slots.
struct ProfileRegion {
  std::string label;
  uint64_t address = 0;
  uint64_t slots = 0;
};

// The card's profile area, shared by the readers of one run.
struct PertArea {
  uint64_t address = 0;
  uint64_t size = 0;
};

// How the profiled pass was scheduled: the number of samples and the sparse-select ratios
// (the decode ratio alone, or the prompt and the decode ratio).
struct ProfileSampling {
  uint64_t samples = 0;
  std::optional<float> prompt_ratio;
  std::optional<float> decode_ratio;
};

struct ProfileReadRequest {
  std::vector<ProfileRegion> regions;
  std::string device_name;
  uint64_t trace_process_id = 0;
  uint32_t trace_thread_id = 0;
  size_t cluster_index = 0;  // the device handle of the core that reads
  NpuCore core;
  std::shared_ptr<base::async::Mutex<PertArea>> pert_area;
  std::optional<ProfileSampling> sampling;
  std::chrono::system_clock::time_point reference_time;
  // What must stay allocated until the task has read: the run's temporaries the regions lie in.
  std::shared_ptr<const void> keep_alive;
};

// Starts one reader per half of the core, paired with that half's regions (as long as there
// are regions for it). The readers hold `keep_alive` until they end.
void start_profile_readers(const NpuCore& core, std::vector<std::vector<ProfileRegion>> regions,
                           std::optional<ProfileSampling> sampling, PertArea pert_area,
                           std::chrono::system_clock::time_point reference_time,
                           std::shared_ptr<const void> keep_alive);

// The reader of one half: the tensor-unit part when TUC_PROFILE_LEVEL is warn or more verbose,
// the card's part when ENABLE_PERT_PROFILE is set.
base::async::Task<void> read_profile(ProfileReadRequest request);

// "0.46": rounded to two decimals, halves away from zero.
std::string ratio_text(float ratio);

}  // namespace sprinter
