// The fuzz driver of the model loader: serialised IR files, seeded from the fixture writer's
// models and the files of the corpus folders, mutated deterministically for a seed (fuzz/
// ir_mutator.h), each loaded and, when it loads, run on the host (fuzz/model_file_run.h).
// An input that gives a new kind of outcome (its error text with the numbers left out) joins
// the corpus, so that mutations build on inputs that reached further. A third of the inputs
// are made from one that ran, most of them by a gentle mutation (one value moved within its
// type's range), so that the run path gets its share: the status line gives how many inputs
// reached a run, and --min-run-share P fails a campaign in which fewer than P percent did.
//
//   model_loader_fuzz [--seed N] [--runs N] [--seconds S] [--timeout S] [--corpus DIR]...
//                     [--findings DIR] [--no-writer-seeds] [--min-run-share P] [--verbose]
//   model_loader_fuzz FILE...        runs each file once and prints its outcome
//
// Findings: a stop (a base::Panic, escaped or caught in a run) or another escaped exception:
// the first input of each kind is saved as stop-<hash>.ir or exception-<hash>.ir in the
// findings folder, and the run goes on. A sanitizer report (an allocation above 1 GiB, or more
// than 4 GiB of memory in all, among them) or a crash is saved as crash-<hash>.ir, an input
// that runs longer than the timeout as timeout-<hash>.ir, and the process ends. The exit
// status is 0 only when nothing was found.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/testing/build_paths.h"
#include "npu-ir/testing/fixture_writer.h"
#include "rt-core/fuzz/ir_mutator.h"
#include "rt-core/fuzz/model_file_run.h"

// Allocations past 1 GiB are reported as findings instead of being served, and the process
// stays within 4 GiB, so that a file declaring huge sizes cannot take the shared machine.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=1024:hard_rss_limit_mb=4096:malloc_context_size=20";
}

namespace rt_core::fuzz {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The fixture writer's models that seed every run.
constexpr const char* kWriterSeeds[] = {"host-add",   "host-add --elements 64", "host-chain", "npu-add --count 8",
                                        "dfg-repeat", "deep --depth 3"};
// The corpus stops growing here; mutations still start from any of its inputs.
constexpr std::size_t kMaxCorpus = 4096;
// Inputs that ran, kept as parents of the run path's share: every seed that ran, every input
// whose run was of a new kind, and one in sixteen of the others, up to this many.
constexpr std::size_t kMaxRunnable = 1024;

struct Options {
  uint64_t seed = 1;
  uint64_t runs = 0;
  double seconds = 0;
  double timeout = 30;
  std::vector<std::filesystem::path> corpus_dirs;
  std::filesystem::path findings = "fuzz-findings";
  bool writer_seeds = true;
  double min_run_share = 0;
  bool verbose = false;
  std::vector<std::filesystem::path> replay;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "model_loader_fuzz: %s (see the opening comment of fuzz/model_loader_fuzz.cpp)\n",
               problem.c_str());
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--seed") {
      options.seed = std::stoull(value());
    } else if (arg == "--runs") {
      options.runs = std::stoull(value());
    } else if (arg == "--seconds") {
      options.seconds = std::stod(value());
    } else if (arg == "--timeout") {
      options.timeout = std::stod(value());
    } else if (arg == "--corpus") {
      options.corpus_dirs.emplace_back(value());
    } else if (arg == "--findings") {
      options.findings = value();
    } else if (arg == "--no-writer-seeds") {
      options.writer_seeds = false;
    } else if (arg == "--min-run-share") {
      options.min_run_share = std::stod(value());
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg.starts_with("--")) {
      usage("unknown option " + arg);
    } else {
      options.replay.emplace_back(arg);
    }
  }
  if (options.replay.empty() && options.runs == 0 && options.seconds <= 0) usage("give --runs or --seconds");
  return options;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

uint64_t fnv1a(const Bytes& bytes) {
  uint64_t hash = 0xcbf29ce484222325;
  for (const uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3;
  return hash;
}

// The input in work, for the reports of a process that ends in it.
struct Current {
  std::mutex mutex;
  Bytes input;
  std::filesystem::path findings;
  std::atomic<int64_t> started_ns{0};
};
Current g_current;

std::filesystem::path save_finding(const std::filesystem::path& dir, const char* kind, const Bytes& input) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  const std::filesystem::path path = dir / fmt::format("{}-{:016x}.ir", kind, fnv1a(input));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  return path;
}

// Called by the sanitizers before the process ends with their report.
void save_crash() {
  const std::filesystem::path path = save_finding(g_current.findings, "crash", g_current.input);
  std::fprintf(stderr, "model_loader_fuzz: the input of this report is saved as %s\n", path.c_str());
}

[[noreturn]] void terminated() {
  const std::filesystem::path path = save_finding(g_current.findings, "crash", g_current.input);
  std::fprintf(stderr, "model_loader_fuzz: std::terminate; the input is saved as %s\n", path.c_str());
  std::abort();
}

// Ends the process when one input has run longer than `timeout` seconds.
void watch(double timeout) {
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int64_t started = g_current.started_ns.load();
    if (started == 0 || Clock::now().time_since_epoch() - Clock::duration(started) < limit) continue;
    const std::lock_guard lock(g_current.mutex);
    const std::filesystem::path path = save_finding(g_current.findings, "timeout", g_current.input);
    std::fprintf(stderr, "model_loader_fuzz: an input ran longer than %.0f s; saved as %s\n", timeout, path.c_str());
    std::fflush(nullptr);
    std::_Exit(3);
  }
}

FileOutcome run_watched(const Bytes& input) {
  {
    const std::lock_guard lock(g_current.mutex);
    g_current.input = input;
  }
  g_current.started_ns = Clock::now().time_since_epoch().count();
  FileOutcome outcome = run_model_file(input);
  g_current.started_ns = 0;
  return outcome;
}

// The kind of an outcome: its kind and text with every run of digits as one '#'.
std::string signature(const FileOutcome& outcome) {
  std::string text = outcome_name(outcome.kind);
  text += ": ";
  bool in_number = false;
  for (const char c : outcome.text.substr(0, 240)) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) text += c;
    if (digit && !in_number) text += '#';
    in_number = digit;
  }
  return text;
}

int replay(const Options& options) {
  int findings = 0;
  for (const std::filesystem::path& path : options.replay) {
    const FileOutcome outcome = run_watched(read_file(path));
    std::printf("%s: %s: %s\n", path.c_str(), outcome_name(outcome.kind), outcome.text.c_str());
    if (is_finding(outcome.kind)) ++findings;
  }
  return findings == 0 ? 0 : 1;
}

class Campaign {
 public:
  explicit Campaign(const Options& options) : options_(options), mutator_(options.seed) {}

  void seed_from(const Bytes& input, const std::string& origin) {
    mutator_.learn(input);
    const FileOutcome outcome = execute(input, true);
    if (options_.verbose) std::printf("seed %s: %s\n", origin.c_str(), signature(outcome).c_str());
  }

  int run() {
    if (corpus_.empty()) usage("no seeds: give --corpus or keep the writer's seeds");
    const auto start = Clock::now();
    auto report_at = start + std::chrono::seconds(10);
    const auto done = [&] {
      if (options_.runs != 0 && executions_ >= options_.runs) return true;
      const std::chrono::duration<double> elapsed = Clock::now() - start;
      return options_.seconds > 0 && elapsed.count() >= options_.seconds;
    };
    std::mt19937_64 choose(options_.seed ^ 0x9e3779b97f4a7c15);
    while (!done()) {
      const Bytes& donor = corpus_[choose() % corpus_.size()];
      if (!runnable_.empty() && choose() % 3 == 0) {
        const Bytes& parent = runnable_[choose() % runnable_.size()];
        execute(choose() % 4 == 0 ? mutator_.mutate(parent, donor) : mutator_.mutate_gently(parent), false);
      } else {
        execute(mutator_.mutate(corpus_[choose() % corpus_.size()], donor), false);
      }
      if (Clock::now() >= report_at) {
        status(start);
        report_at += std::chrono::seconds(10);
      }
    }
    status(start);
    for (const auto& [kind, count] : finding_counts_) std::printf("  %s: %llu\n", kind.c_str(), count);
    if (!finding_counts_.empty()) return 1;
    if (run_share() < options_.min_run_share) {
      std::printf("model_loader_fuzz: %.1f%% of the inputs reached a run, fewer than the %.1f%% asked for\n",
                  run_share(), options_.min_run_share);
      return 1;
    }
    return 0;
  }

 private:
  // Runs one input; it joins the corpus when it is a seed or its outcome is of a new kind,
  // unless that outcome is a finding, whose first input of each kind is saved.
  FileOutcome execute(const Bytes& input, bool seed) {
    FileOutcome outcome = run_watched(input);
    ++executions_;
    ++kind_counts_[outcome.kind];
    std::string kind = signature(outcome);
    const bool fresh = signatures_.insert(kind).second;
    if (is_finding(outcome.kind)) {
      ++finding_counts_[kind];
      if (fresh) {
        const std::filesystem::path path = save_finding(options_.findings, outcome_name(outcome.kind), input);
        std::printf("finding: %s\n  %s\n  saved as %s\n", outcome_name(outcome.kind), outcome.text.c_str(),
                    path.c_str());
      }
    } else if ((seed || fresh) && corpus_.size() < kMaxCorpus) {
      corpus_.push_back(input);
    }
    if (outcome.kind == FileOutcomeKind::Ran && runnable_.size() < kMaxRunnable &&
        (seed || fresh || (executions_ & 15) == 0)) {
      runnable_.push_back(input);
    }
    return outcome;
  }

  // The percentage of inputs that loaded and ran, with outputs or with an error.
  double run_share() const {
    const auto count = [&](FileOutcomeKind kind) {
      const auto found = kind_counts_.find(kind);
      return found == kind_counts_.end() ? uint64_t{0} : found->second;
    };
    const uint64_t reached = count(FileOutcomeKind::Ran) + count(FileOutcomeKind::RunFailed);
    return executions_ == 0 ? 0.0 : 100.0 * static_cast<double>(reached) / static_cast<double>(executions_);
  }

  void status(Clock::time_point start) const {
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    std::printf("%llu executions in %.0f s (%.0f/s): corpus %zu, %zu kinds of outcome;",
                static_cast<unsigned long long>(executions_), elapsed.count(),
                static_cast<double>(executions_) / std::max(elapsed.count(), 1e-3), corpus_.size(), signatures_.size());
    for (const auto& [kind, count] : kind_counts_) {
      std::printf(" %s %llu", outcome_name(kind), static_cast<unsigned long long>(count));
    }
    std::printf("; %.1f%% reached a run\n", run_share());
    std::fflush(stdout);
  }

  const Options& options_;
  IrMutator mutator_;
  std::vector<Bytes> corpus_;
  std::vector<Bytes> runnable_;
  std::set<std::string> signatures_;
  std::map<FileOutcomeKind, uint64_t> kind_counts_;
  std::map<std::string, unsigned long long> finding_counts_;
  uint64_t executions_ = 0;
};

int fuzz(const Options& options) {
  Campaign campaign(options);
  if (options.writer_seeds) {
    for (const char* arguments : kWriterSeeds)
      campaign.seed_from(npu_ir::testing::written_model(base::testing::source_root(), arguments), arguments);
  }
  for (const std::filesystem::path& dir : options.corpus_dirs) {
    if (!std::filesystem::is_directory(dir)) usage("no corpus folder " + dir.string());
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) campaign.seed_from(read_file(file), file.string());
  }
  return campaign.run();
}

}  // namespace
}  // namespace rt_core::fuzz

int main(int argc, char** argv) {
  using namespace rt_core::fuzz;
  const Options options = parse_options(argc, argv);
  if (!options.verbose) base::log::set_max_level(base::log::LevelFilter::Off);
  g_current.findings = options.findings;
  __sanitizer_set_death_callback(save_crash);
  std::set_terminate(terminated);
  std::thread(watch, options.timeout).detach();
  return options.replay.empty() ? fuzz(options) : replay(options);
}
