// The exchanges with the compiler executable "velmora-compiler-bridge": each starts one child,
// writes one length-framed request to its standard input, reads one framed reply from its
// standard output, waits for it and decodes the reply. Nothing of an exchange outlives the
// call: on every path the child has exited and been reaped and every descriptor is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "compiler/bridge_error.h"
#include "compiler/bridge_proto.h"
#include "compiler/compile_config.h"

namespace compiler {

inline constexpr std::string_view kBridgeProgram = "velmora-compiler-bridge";

struct BridgeSettings {
  // Time for the whole exchange, from the start of the child to its exit; past it the child
  // is killed and reaped and the exchange fails with a TimedOut I/O error.
  std::chrono::milliseconds deadline{std::chrono::seconds(60)};
  // Largest reply message accepted; a longer announced length is refused before any of it is
  // read, and the message buffer grows only with the bytes that arrive.
  uint64_t max_reply_bytes = uint64_t{1} << 30;
  // Whether the caller has stopped waiting for the exchange, asked at least every 50 ms while
  // the child runs: once true, the child is killed and reaped and the exchange fails with the
  // Interrupted I/O error "the caller stopped waiting for the compiler".
  std::function<bool()> abandoned;
};

struct BridgeCompileResult {
  std::string output;
  std::vector<std::size_t> inputs;
  std::vector<std::size_t> outputs;
  int32_t number_of_models = 0;
  TargetIr target_ir = TargetIr::Edf;
};

// One exchange: the framed request out, the reply message's bytes back.
base::Result<std::string, CompilerBridgeError> run_bridge_exchange(std::span<const uint8_t> request,
                                                                   const Environment* environment,
                                                                   const BridgeSettings& settings);

base::Result<GetVersionResponse, CompilerBridgeError> compiler_bridge_get_version(
    const BridgeRequest& request, const Environment* environment = nullptr, const BridgeSettings& settings = {});

// Builds the request from the configuration (no child is started when that fails) and runs
// the compile exchange with the configuration's environment.
base::Result<BridgeCompileResult, CompilerBridgeError> compiler_bridge_compile(const CompileConfig& config,
                                                                               std::span<const std::string_view> models,
                                                                               const BridgeSettings& settings = {});

// The compile request of a configuration and models, as the compile exchange sends it.
base::Result<BridgeRequest, CompilerBridgeError> build_compile_request(const CompileConfig& config,
                                                                       std::span<const std::string_view> models);

}  // namespace compiler
