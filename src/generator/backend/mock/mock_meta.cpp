/*
 * Turns the JSON text behind an environment variable into a MockEngineMeta and answers questions
 * about the finished record. The text is parsed, the raw JSON is checked for shapes the generic
 * reader would let through, the reader fills the record, and the values are checked last. Later
 * code leans on that last step: target_length draws from Uniform without comparing its ends, and
 * the runnable divides by the beam width. The one piece of mutable state is a random generator for
 * each thread.
 */
#include "generator/backend/mock/mock_meta.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "base/text_file.h"
#include "base/utf8.h"

namespace generator {

namespace {

constexpr std::string_view kMockMetaTarget = "velmora_generator::backend::mock";

// Seeded on the thread's first draw. As no two threads share a generator, drawing needs no lock.
std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// Casting a double outside the integer's range is undefined, so both ends are cut off first. The
// negated comparison also sends NaN to 0, and the upper bound is 2^64, which a double holds
// exactly while 2^64 - 1 it does not. So -3.0 gives 0, 2.9 gives 2 and 1e30 the maximum.
std::uint64_t saturated(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

using base::json::ReadError;
using base::json::Value;

// Puts the text under the field's name in the reader's own error form, so a fault found ahead of
// the reader still tells which field it belongs to.
ReadError meta_field_error(std::string field, std::string text) {
  return ReadError(base::json::read_error::FieldErrors{{{std::move(field), ReadError::message(std::move(text))}}});
}

// The generic reader takes the first variant an object names and ignores what else it holds;
// the metadata's tagged objects hold exactly one variant, given once.
std::optional<std::string> tagged_object_fault(const Value& value) {
  // Other kinds, such as a plain string, are no fault here; the callers or the generic reader
  // judge them.
  if (!value.is_object()) return std::nullopt;
  // An empty object fails here as well, which is what lets the callers dereference begin() once no
  // fault came back.
  if (value.as_object().size() != 1 || value.repeats_names()) return "an object with exactly one key expected";
  return std::nullopt;
}

// The reader's unknown-variant error names neither the variant nor the choices; for a model
// type the message quotes the name given and lists the six names in declaration order.
std::optional<std::string> unknown_model_type(std::string_view name) {
  std::vector<std::string> names;
  for (const auto& enumerator : base::reflect::kEnumerators<MockModelType>) {
    if (enumerator.name == name) return std::nullopt;
    names.push_back(fmt::format("`{}`", enumerator.name));
  }
  return fmt::format("unknown enum variant `{}`, expected one of {}", name, fmt::join(names, ", "));
}

// Lets "Gptj" and {"Gptj": null} through and refuses {"Gptj": 1}. Null, numbers and arrays pass
// without a fault, as the generic reader decides on those.
std::optional<std::string> model_type_fault(const Value& value) {
  if (auto fault = tagged_object_fault(value)) return fault;
  if (value.is_string()) return unknown_model_type(value.as_string());
  if (!value.is_object()) return std::nullopt;
  const auto& [name, payload] = *value.as_object().begin();
  if (auto unknown = unknown_model_type(name)) return unknown;
  if (!payload.is_null()) return "a model type's value must be null";
  return std::nullopt;
}

// Infinite has no payload, and the generic reader would ignore the elements past the two that
// Uniform and Gaussian take.
std::optional<std::string> strategy_fault(const Value& value) {
  if (auto fault = tagged_object_fault(value)) return fault;
  if (!value.is_object()) return std::nullopt;
  const auto& [name, payload] = *value.as_object().begin();
  if (name == "Infinite" && !payload.is_null()) return "Infinite's value must be null";
  // Without this, {"Uniform": [1, 2, 3]} would be read as low 1 and high 2. A payload that is no
  // array, or an unknown strategy name, is left to the reader.
  if ((name == "Uniform" || name == "Gaussian") && payload.is_array() && payload.as_array().size() != 2) {
    return fmt::format("{} takes an array of exactly two values", name);
  }
  return std::nullopt;
}

// A null pointer stands for a field that is not given. The model type goes first, so when both are
// wrong only its fault is reported.
std::optional<ReadError> tagged_faults(const Value* model_type, const Value* strategy) {
  if (model_type != nullptr) {
    if (auto fault = model_type_fault(*model_type)) return meta_field_error("model_type", std::move(*fault));
  }
  if (strategy != nullptr) {
    if (auto fault = strategy_fault(*strategy)) return meta_field_error("token_generating_strategy", std::move(*fault));
  }
  return std::nullopt;
}

// The five values in declaration order; a sixth, the toy model, may follow (our addition to the
// form, so that a toy model can be given this way too).
base::Result<MockEngineMeta, ReadError> read_meta_array(const Value& value) {
  const auto elements = value.as_array();
  if (elements.size() != 5 && elements.size() != 6) {
    return base::unexpected(ReadError::message(
        fmt::format("an array of exactly 5 values (6 with a toy model) expected, not {}", elements.size())));
  }
  // Named so that tagged_faults can be given their addresses; positions 0 and 4 are the two tagged
  // fields.
  const Value model_type = elements[0];
  const Value strategy = elements[4];
  if (auto fault = tagged_faults(&model_type, &strategy)) return base::unexpected(std::move(*fault));
  MockEngineMeta meta;
  std::vector<base::json::read_error::PositionError> errors;
  // Reads one element as the type of the field it goes to. A failure is noted with its position
  // and reading goes on, so bad elements at 1 and 3 are both named in one error.
  const auto take = [&]<class T>(std::size_t position, T& field) {
    auto read = base::json::read<T>(elements[position]);
    if (read) {
      field = std::move(*read);
    } else {
      errors.push_back({position, std::move(read.error())});
    }
  };
  take(0, meta.model_type);
  take(1, meta.beam_width);
  take(2, meta.dma_throughput_per_pe);
  take(3, meta.eos_token_id);
  take(4, meta.token_generating_strategy);
  if (elements.size() == 6) take(5, meta.toy_model);
  if (!errors.empty()) return base::unexpected(ReadError(base::json::read_error::PositionErrors{std::move(errors)}));
  return meta;
}

// Both forms get the tagged checks before any generic read, since the reader would drop the
// surplus silently. A document that is neither array nor object goes straight to the reader.
base::Result<MockEngineMeta, ReadError> read_meta(const Value& value) {
  if (value.is_array()) return read_meta_array(value);
  if (value.is_object()) {
    if (value.repeats_names()) return base::unexpected(ReadError::message("a key is given twice"));
    const auto members = value.as_object();
    if (auto fault = tagged_faults(members.find("model_type"), members.find("token_generating_strategy"))) {
      return base::unexpected(std::move(*fault));
    }
  }
  return base::json::read<MockEngineMeta>(value);
}

}  // namespace

GeneratorError invalid_configuration(std::string text) {
  return GeneratorError(generator_error::InvalidConfiguration{std::move(text)});
}

// Indexed by the enumerator's value, so the names must stay in the declaration order of
// MockModelType: Llama3_1_8b is 3 and gives "llama3_1_8b". A new enumerator needs its entry at the
// same position.
std::string_view cost_model_name(MockModelType type) {
  static constexpr std::string_view kNames[] = {"gptj", "bert", "llama", "llama3_1_8b", "llama3_1_70b", "exaone_3_8b"};
  return kNames[static_cast<std::size_t>(type)];
}

std::uint64_t target_length(const TokenGeneratingStrategy& strategy, std::uint64_t sample_id) {
  namespace s = token_strategy;
  return std::visit(
      base::Overloaded{
          [](const s::Infinite&) { return std::numeric_limits<std::uint64_t>::max(); },
          [](const s::Fixed& fixed) { return fixed.length; },
          [&](const s::SidToTokenLength& list) {
            if (sample_id >= list.lengths.size()) {
              base::panic(fmt::format("SidToTokenLength has no length for sample id {}: it lists {}", sample_id,
                                      list.lengths.size()));
            }
            return list.lengths[sample_id];
          },
          [](const s::Uniform& uniform) {
            // The distribution requires low <= high, which parse_mock_engine_meta has made sure of
            // for metadata read through it.
            return std::uniform_int_distribution<std::uint64_t>(uniform.low, uniform.high)(thread_generator());
          },
          [](const s::Gaussian& gaussian) {
            const double z = std::normal_distribution<double>(0.0, 1.0)(thread_generator());
            // With mean 10 and deviation 2, a z of -0.3 gives 9.4 and so 9; a z of -6 gives -2,
            // which saturates to 0 and is lifted to 1.
            return std::max<std::uint64_t>(1, saturated(std::round(gaussian.mean + gaussian.std_dev * z)));
          },
      },
      strategy);
}

base::Result<MockEngineMeta, GeneratorError> parse_mock_engine_meta(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value)
    return base::unexpected(
        invalid_configuration(fmt::format("the mock engine metadata is no JSON document: {}", value.error())));
  auto meta = read_meta(value->root());
  if (!meta)
    return base::unexpected(
        invalid_configuration(fmt::format("the mock engine metadata cannot be read: {}", meta.error())));
  // The beam width is a divisor when rows are matched to samples, so 0 must not get past this
  // point.
  if (meta->beam_width == 0)
    return base::unexpected(invalid_configuration("the mock engine metadata's beam_width must be at least 1"));
  // Equal ends are allowed and make the length constant.
  if (const auto* uniform = std::get_if<token_strategy::Uniform>(&meta->token_generating_strategy);
      uniform != nullptr && uniform->low > uniform->high) {
    return base::unexpected(invalid_configuration(
        fmt::format("the mock's Uniform strategy has low {} above high {}", uniform->low, uniform->high)));
  }
  // A negative deviation passes: it only flips the sign of a draw that is symmetric around 0.
  if (const auto* gaussian = std::get_if<token_strategy::Gaussian>(&meta->token_generating_strategy);
      gaussian != nullptr && !(std::isfinite(gaussian->mean) && std::isfinite(gaussian->std_dev))) {
    return base::unexpected(
        invalid_configuration("the mock's Gaussian strategy needs a finite mean and standard deviation"));
  }
  // The toy model's store has num_blocks x block_size token slots, so a size of 0 would leave it
  // none.
  if (meta->toy_model && meta->toy_model->block_size == 0) {
    return base::unexpected(invalid_configuration("the toy model's block_size must be at least 1"));
  }
  return std::move(*meta);
}

base::Result<MockEngineMeta, GeneratorError> read_mock_engine_meta() {
  // getenv needs a terminated string. data() gives one because the view spans a whole literal; a
  // view of part of a longer string would not do.
  const char* path = std::getenv(kMockEngineMetaPath.data());
  // A value that is no UTF-8 text counts as none.
  if (path == nullptr || !base::is_valid_utf8(path)) {
    VL_WARN(kMockMetaTarget, "{} is not set. Using default mock engine metadata", kMockEngineMetaPath);
    return MockEngineMeta{};
  }
  auto text = base::read_utf8_file(path);
  if (!text) {
    return base::unexpected(
        invalid_configuration(fmt::format("cannot read the mock engine metadata {}: {}", path, text.error())));
  }
  return parse_mock_engine_meta(*text);
}

std::string debug_text(const MockEngineMeta& meta) {
  // The toy model is our own field: shown only when a document names one.
  const std::string toy = meta.toy_model ? fmt::format(", toy_model: {:?}", base::dbg(meta.toy_model)) : "";
  return fmt::format(
      "MockEngineMeta {{ model_type: {:?}, beam_width: {}, dma_throughput_per_pe: {}, eos_token_id: {}, "
      "token_generating_strategy: {:?}{} }}",
      base::dbg(meta.model_type), meta.beam_width, meta.dma_throughput_per_pe, meta.eos_token_id,
      base::dbg(meta.token_generating_strategy), toy);
}

// The whole name must match: "draft" finds its entry, "draft-kv0-b1-attn16" does not, so callers
// pass the model's name and not the pipeline's. With a name listed twice the first entry wins. The
// reference points into config, which has to outlive it.
const std::string& toy_weights_of(const ToyModelConfig& config, std::string_view model_name) {
  for (const auto& [model, weights] : config.model_weights) {
    if (model == model_name) return weights;
  }
  return config.weights;
}

}  // namespace generator
