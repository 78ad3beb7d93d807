// A stand-in for the compiler executable: reads one framed request from standard input and
// answers it on standard output. It reports the version the runtime requires and "compiles"
// by passing the first model's bytes through. Settings for tests, all from the environment:
//   VELMORA_BRIDGE_STANDIN_VERSION, _REVISION   the version and revision it reports
//   VELMORA_BRIDGE_STANDIN_RECORD=<file>         writes the request frame it read to the file
//   VELMORA_BRIDGE_STANDIN_CONFIG_YAML=<file>    writes the config_yaml of a compile request to the file
//   VELMORA_BRIDGE_STANDIN_PREFIX=<text>         text written before the reply frame
//   VELMORA_BRIDGE_STANDIN_EXIT=<code>           exit code after the reply
//   VELMORA_BRIDGE_STANDIN_GARBAGE=1             a reply message that does not decode
//   VELMORA_BRIDGE_STANDIN_NO_FRAME=1            exits without writing a reply
//   VELMORA_BRIDGE_STANDIN_ANNOUNCE=<length>     announces this length and sends nothing more
//   VELMORA_BRIDGE_STANDIN_CHATTER=<bytes>       writes this many bytes after the frame
//   VELMORA_BRIDGE_STANDIN_HANG=1                never answers
//   VELMORA_BRIDGE_STANDIN_COMPILE_ERROR=<code>  a compile answers with this error code
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "bridge.pb.h"

namespace {

namespace pb = velmora::compiler_bridge;

const char* setting(const char* name) {
  static const std::string prefix = "VELMORA_BRIDGE_STANDIN_";
  return std::getenv((prefix + name).c_str());
}

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

std::string frame(const std::string& message) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(uint64_t{message.size()} >> (56 - 8 * i));
  return out + message;
}

}  // namespace

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (const char* path = setting("RECORD")) std::ofstream(path, std::ios::binary) << input;
  if (setting("HANG")) {
    for (;;) ::pause();
  }
  if (setting("NO_FRAME")) return 0;
  if (const char* prefix = setting("PREFIX")) write_all(prefix);
  if (const char* announced = setting("ANNOUNCE")) {
    std::string length(8, '\0');
    const uint64_t value = std::strtoull(announced, nullptr, 10);
    for (int i = 0; i < 8; ++i) length[i] = static_cast<char>(value >> (56 - 8 * i));
    write_all(length);
    return 0;
  }

  pb::BridgeRequest request;
  if (input.size() < 8 || !request.ParseFromString(input.substr(8))) {
    std::cerr << "velmora-compiler-bridge: the request does not decode\n";
    return 2;
  }
  if (const char* path = setting("CONFIG_YAML"); path && request.has_compile()) {
    std::ofstream(path, std::ios::binary) << request.compile().config_yaml();
  }
  std::string reply;
  if (setting("GARBAGE")) {
    reply = std::string("\xFF\xFF\xFF", 3);
  } else if (request.has_get_version()) {
    pb::GetVersionResponse response;
    const char* version = setting("VERSION");
    const char* revision = setting("REVISION");
    response.set_version(version ? version : "0.11.0-dev");
    response.set_git_revision(revision ? revision : "c5be5877b");
    response.set_build_time("2025-01-01T00:00:00Z");
    reply = response.SerializeAsString();
  } else {
    pb::CompileResponse response;
    if (const char* code = setting("COMPILE_ERROR")) {
      response.set_error(static_cast<pb::CompileErrorCode>(std::atoi(code)));
    } else {
      pb::CompilerOutput* output = response.mutable_output();
      if (request.compile().models_size() > 0) output->set_output(request.compile().models(0));
      output->set_number_of_models(request.compile().models_size());
    }
    reply = response.SerializeAsString();
  }
  write_all(frame(reply));
  if (const char* chatter = setting("CHATTER")) write_all(std::string(std::strtoull(chatter, nullptr, 10), 'x'));
  if (const char* code = setting("EXIT")) return std::atoi(code);
  return 0;
}
