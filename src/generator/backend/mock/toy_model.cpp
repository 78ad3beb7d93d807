/*
 * Turns the tokens a fed token can see into a logits row looked up in the weights. run_toy_model
 * copies the input buffers into a Run, write_rows chooses the columns that get a row, and
 * Run::seen gathers their tokens for fnv1a, whose hash selects the row. Logits come before the
 * store update, so reads through past indices find the slots as earlier runs left them. The
 * store's mutex is held across both steps.
 */
#include "generator/backend/mock/toy_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/panic.h"
#include "generator/backing_file.h"

namespace generator {

namespace {

// Copies the buffer out, so the result does not depend on the view after the return. The division
// rounds down: 10 bytes read as 4-byte values give 2 values and the last 2 bytes are dropped.
template <class T>
std::vector<T> host_values(const sprinter::Buffer& buffer, std::string_view name) {
  auto view = buffer.try_read_host();
  if (!view) base::panic(fmt::format("the toy model cannot read {}: {}", name, view.error()));
  std::vector<T> values(view->bytes().size() / sizeof(T));
  std::memcpy(values.data(), view->bytes().data(), values.size() * sizeof(T));
  return values;
}

// Takes each token's low byte first by shifting, so the hash does not depend on the host's byte
// order. The unsigned cast makes a token of -1 count as four 0xFF bytes.
std::uint64_t fnv1a(std::span<const std::int32_t> tokens) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const std::int32_t token : tokens) {
    const auto bits = static_cast<std::uint32_t>(token);
    for (int byte = 0; byte < 4; ++byte) {
      hash ^= (bits >> (8 * byte)) & 0xFFu;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

// Holds the store by reference, so a Run may be used only while the store's mutex is held. The
// ids, positions and locations are row-major: the token of row b and column j is at b * columns +
// j.
struct Run {
  const std::vector<std::int32_t>& store;
  std::uint64_t batch = 0;
  std::uint64_t columns = 0;
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> positions;
  std::vector<std::int32_t> locations;
  std::vector<std::uint8_t> mask;
  std::vector<std::uint64_t> mask_shape;
  std::vector<std::int32_t> past;
  std::vector<std::int32_t> prompt;
  std::vector<std::int32_t> decode;

  // Checks the slot index, not its content: a slot that was never written yields its initial -1,
  // which is hashed like any other token.
  std::int32_t cached(std::int32_t slot) const {
    if (slot < 0 || static_cast<std::uint64_t>(slot) >= store.size()) {
      base::panic(fmt::format("the toy model's KV index {} lies outside its {} slots", slot, store.size()));
    }
    return store[static_cast<std::size_t>(slot)];
  }
  // A 2-D mask has one line per row and ignores j; a 3-D mask has one line per fed token. With
  // shape [2, 3, 7], b = 1, j = 2, k = 4 gives (1 * 3 + 2) * 7 + 4 = 39. The check on k keeps a
  // read from running on into the next line.
  bool at(std::uint64_t b, std::uint64_t j, std::uint64_t k) const {
    const std::uint64_t width = mask_shape.back();
    if (k >= width) base::panic(fmt::format("the toy model's mask has {} columns, not {}", width, k + 1));
    const std::uint64_t index = mask_shape.size() == 2 ? b * width + k : (b * mask_shape[1] + j) * width + k;
    return mask.at(index) != 0;
  }
  // The past indices of each row in the 3-D and 2-D layouts.
  std::uint64_t past_per_row() const { return batch == 0 ? 0 : past.size() / batch; }

  // Looks up the token's own mask column. That is the last one in 2-D; in 3-D the past columns
  // come first, so with 4 past indices per row token j = 2 is column 6. A prefill has no past,
  // which makes it column j.
  bool real(std::uint64_t b, std::uint64_t j) const {
    if (mask_shape.size() == 2) return at(b, 0, mask_shape[1] - 1);
    return at(b, j, past_per_row() + j);
  }

  // The tokens row b sees at column j, the fed token last.
  std::vector<std::int32_t> seen(std::uint64_t b, std::uint64_t j) const {
    std::vector<std::int32_t> tokens;
    if (mask_shape.size() == 2) {
      const std::uint64_t width = mask_shape[1];
      if (!prompt.empty() || !decode.empty()) {
        // For example, batch 4, width 8, 8 decode and 10 prompt indices: 2 decode and 8 - 1 - 2 =
        // 5 prompt columns per row, 2 groups, 2 rows per group. Row 3 then reads group 1, and its
        // column 5 is decode index 3 * 2 + 0 = 6.
        const std::uint64_t per_decode = decode.size() / batch;
        const std::uint64_t per_prompt = width - 1 - per_decode;
        const std::uint64_t groups = per_prompt == 0 ? 1 : prompt.size() / per_prompt;
        // Both lower bounds of 1 prevent a division by zero: groups is 0 when the prompt indices
        // are empty, and batch / groups is 0 when there are more groups than rows.
        const std::uint64_t group = b / std::max<std::uint64_t>(1, batch / std::max<std::uint64_t>(1, groups));
        for (std::uint64_t k = 0; k + 1 < width; ++k) {
          if (!at(b, 0, k)) continue;
          tokens.push_back(k < per_prompt ? cached(prompt.at(group * per_prompt + k))
                                          : cached(decode.at(b * per_decode + k - per_prompt)));
        }
      } else {
        const std::uint64_t per_row = past_per_row();
        for (std::uint64_t k = 0; k + 1 < width; ++k) {
          if (at(b, 0, k)) tokens.push_back(cached(past.at(b * per_row + k)));
        }
      }
    } else {
      const std::uint64_t per_row = past_per_row();
      for (std::uint64_t k = 0; k < per_row; ++k) {
        if (at(b, j, k)) tokens.push_back(cached(past[b * per_row + k]));
      }
      // The fed tokens it sees, in the order of their positions.
      std::vector<std::uint64_t> fed;
      for (std::uint64_t i = 0; i < columns; ++i) {
        // The token itself is left out here because it is appended last, whatever its position.
        if (i != j && at(b, j, per_row + i)) fed.push_back(i);
      }
      // Restores reading order for a reversed prompt: ids 9, 8, 7 at positions 2, 1, 0 let column
      // 0 see 7, 8 and then 9. The hash depends on this order.
      std::ranges::stable_sort(fed, {}, [&](std::uint64_t i) { return positions[b * columns + i]; });
      for (const std::uint64_t i : fed) tokens.push_back(ids[b * columns + i]);
    }
    tokens.push_back(ids[b * columns + j]);
    return tokens;
  }
};

void write_rows(const ToyWeights& weights, const Run& run, const sprinter::Buffer& output) {
  auto view = output.try_write_host();
  if (!view) base::panic(fmt::format("the toy model cannot write its logits: {}", view.error()));
  std::span<std::byte> bytes = view->mutable_bytes();
  // Rows skipped below, for padding or for too few real tokens, rely on this fill to be zero.
  std::fill(bytes.begin(), bytes.end(), std::byte{0});
  if (output.ty() != DType::F32) base::panic("the toy model's logits are no f32 buffer");
  const std::uint64_t rows = output.len() / weights.vocab;
  const std::uint64_t per_row = run.batch == 0 ? 0 : rows / run.batch;
  auto* logits = reinterpret_cast<float*>(bytes.data());
  for (std::uint64_t b = 0; b < run.batch; ++b) {
    std::vector<std::uint64_t> columns;
    for (std::uint64_t j = 0; j < run.columns; ++j) {
      // With one output row per column the list is not used for the choice, so the mask is tested
      // later; otherwise the list must hold real tokens alone, since it is indexed from its end.
      if (per_row == run.columns || run.real(b, j)) columns.push_back(j);
    }
    // The last tokens are those of the highest positions: a prefill holds its prompt reversed.
    if (per_row != run.columns) {
      std::ranges::stable_sort(columns, {}, [&](std::uint64_t j) { return run.positions[b * run.columns + j]; });
    }
    for (std::uint64_t q = 0; q < per_row; ++q) {
      // Aligns the real tokens to the end of the output rows. With 2 output rows and 3 real
      // tokens, q = 0 takes columns[1] and q = 1 takes columns[2]; with a single real token, q = 0
      // stays zero and q = 1 takes it.
      const std::uint64_t back = per_row - q;
      if (per_row != run.columns && back > columns.size()) continue;
      const std::uint64_t j = per_row == run.columns ? q : columns[columns.size() - back];
      if (!run.real(b, j)) continue;
      const std::vector<std::int32_t> tokens = run.seen(b, j);
      const std::int32_t position = run.positions[b * run.columns + j];
      // Weights are stored flat, so a position past the range would read from another hash row or
      // beyond the values.
      if (position < 0 || static_cast<std::uint64_t>(position) >= weights.positions) {
        base::panic(fmt::format("the toy model has {} positions, not position {}", weights.positions, position));
      }
      const std::uint64_t row = fnv1a(tokens) % weights.rows;
      // The weights are laid out as [rows, positions, vocab]: with 8 positions and a vocab of 10,
      // row 2 at position 3 starts at (2 * 8 + 3) * 10 = 190.
      const float* source = weights.values.data() + (row * weights.positions + position) * weights.vocab;
      std::copy(source, source + weights.vocab, logits + (b * per_row + q) * weights.vocab);
    }
  }
}

}  // namespace

base::Result<std::shared_ptr<const ToyWeights>, GeneratorError> ToyWeights::load(const std::string& path) {
  auto file = BackingFile::open(path);
  if (!file) return base::unexpected(invalid_configuration(fmt::format("the toy model's weights {}: {}", path, file.error().display())));
  const SafeTensor* w = (*file)->find("W");
  // An empty first dimension is refused because write_rows takes the hash modulo the number of
  // rows.
  if (w == nullptr || w->dtype != DType::F32 || w->shape.size() != 3 || w->shape[0] == 0) {
    return base::unexpected(invalid_configuration(fmt::format("the toy model's weights {} hold no f32 tensor W of shape [R, P, V]", path)));
  }
  auto weights = std::make_shared<ToyWeights>();
  weights->rows = w->shape[0];
  weights->positions = w->shape[1];
  weights->vocab = w->shape[2];
  weights->values.resize(w->bytes.size() / sizeof(float));
  // The values are copied into the weights' own vector, so they do not refer to the file's bytes
  // once it is closed.
  std::memcpy(weights->values.data(), w->bytes.data(), weights->values.size() * sizeof(float));
  return std::shared_ptr<const ToyWeights>(std::move(weights));
}

// The past inputs stay optional because their presence tells the layouts apart: Run::seen chooses
// its branch by which of them are filled. When an origin occurs twice, the first binding is used.
base::Result<ToyInputs, GeneratorError> ToyInputs::find(std::span<const TensorBinding> inputs) {
  const auto position = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].origin == name) return i;
    }
    return std::nullopt;
  };
  ToyInputs where;
  for (const auto& [name, slot] : {std::pair{"input_ids", &where.input_ids}, std::pair{"position_ids", &where.position_ids},
                                   std::pair{"new_key_location", &where.new_key_location}}) {
    const auto found = position(name);
    if (!found) return base::unexpected(invalid_configuration(fmt::format("the toy model needs the input {}", name)));
    *slot = *found;
  }
  // When both masks are bound, attention_mask wins.
  const auto mask = position("attention_mask") ? position("attention_mask") : position("causal_mask");
  if (!mask) return base::unexpected(invalid_configuration("the toy model needs the input attention_mask or causal_mask"));
  where.mask = *mask;
  where.past = position("past_valid_key_indices");
  where.past_prompt = position("past_valid_key_prompt_indices");
  where.past_decode = position("past_valid_key_decode_indices");
  return where;
}

void run_toy_model(const ToyWeights& weights, ToyKvStore& store, const ToyInputs& where,
                   std::span<const sprinter::Buffer> inputs, const SegmentTensors& segment,
                   std::span<const sprinter::Buffer> outputs) {
  // Held to the end of the function: Run keeps a reference to the tokens, and runs sharing this
  // store must not interleave their reads and writes.
  const std::lock_guard lock(store.mutex());
  const std::vector<std::uint64_t>& id_shape = segment.inputs.at(where.input_ids).layout.shape();
  if (id_shape.size() != 2) base::panic("the toy model's input_ids are not [batch, tokens]");
  Run run{store.tokens(), id_shape[0], id_shape[1], {}, {}, {}, {}, {}, {}, {}, {}};
  run.ids = host_values<std::int32_t>(inputs[where.input_ids], "input_ids");
  run.positions = host_values<std::int32_t>(inputs[where.position_ids], "position_ids");
  run.locations = host_values<std::int32_t>(inputs[where.new_key_location], "new_key_location");
  run.mask = host_values<std::uint8_t>(inputs[where.mask], "the attention mask");
  run.mask_shape = segment.inputs.at(where.mask).layout.shape();
  if (where.past) run.past = host_values<std::int32_t>(inputs[*where.past], "past_valid_key_indices");
  if (where.past_prompt) run.prompt = host_values<std::int32_t>(inputs[*where.past_prompt], "the prompt indices");
  if (where.past_decode) run.decode = host_values<std::int32_t>(inputs[*where.past_decode], "the decode indices");
  const std::uint64_t fed = run.batch * run.columns;
  // The later code indexes ids, positions and locations without bounds checks, so their sizes are
  // settled here. The mask's rank is settled too, as Run treats anything but rank 2 as rank 3.
  if (run.ids.size() < fed || run.positions.size() < fed || run.locations.size() < fed ||
      (run.mask_shape.size() != 2 && run.mask_shape.size() != 3)) {
    base::panic("the toy model's inputs do not have the shapes of its input_ids");
  }
  for (std::size_t o = 0; o < segment.outputs.size() && o < outputs.size(); ++o) {
    if (segment.outputs[o].origin == "logits") write_rows(weights, run, outputs[o]);
  }
  // Must follow write_rows: a fed token may reuse a slot that this run's past indices still read.
  std::vector<std::int32_t>& tokens = store.tokens();
  for (std::uint64_t b = 0; b < run.batch; ++b) {
    for (std::uint64_t j = 0; j < run.columns; ++j) {
      // Padding is skipped before its location is looked at, so that location may hold any value.
      // If two real tokens name the same slot, the later one in row and column order stays.
      if (!run.real(b, j)) continue;
      const std::int32_t slot = run.locations[b * run.columns + j];
      if (slot < 0 || static_cast<std::uint64_t>(slot) >= tokens.size()) {
        base::panic(fmt::format("the toy model's KV location {} lies outside its {} slots", slot, tokens.size()));
      }
      tokens[static_cast<std::size_t>(slot)] = run.ids[b * run.columns + j];
    }
  }
}

}  // namespace generator
