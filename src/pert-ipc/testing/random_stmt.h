// Test support: random instructions and statement trees, every instruction kind and every
// operand form with random values, for property tests of the encoder and decoders.
#pragma once

#include <boost/mp11/algorithm.hpp>

#include <random>
#include <vector>

#include "pert-ipc/operand_walk.h"
#include "pert-ipc/stmt.h"

namespace pert_ipc::testing {

class RandomStmts {
 public:
  explicit RandomStmts(uint64_t seed) : rng_(seed) {}

  // Fills operands in wire order, as the decoder would, from the random source.
  struct Filler {
    static constexpr bool kReads = true;
    RandomStmts& random;
    template <std::unsigned_integral T>
    void scalar(T& value) {
      value = static_cast<T>(random.rng_() >> random.below(64));  // small values as often as large
    }
    std::optional<size_t> list_count() { return random.below(5); }
    std::optional<size_t> tag(size_t alternatives) { return random.below(alternatives); }
  };

  PertInst inst() {
    PertInst result = inst::Deinit{};
    boost::mp11::mp_with_index<wire::kInsts.size()>(below(wire::kInsts.size()), [&](auto position) {
      std::variant_alternative_t<decltype(position)::value, PertInst::variant> alternative;
      Filler filler{*this};
      operand_walk::walk(filler, alternative);
      result = std::move(alternative);
    });
    return result;
  }

  PertValue value() {
    PertValue result;
    Filler filler{*this};
    operand_walk::walk(filler, result);
    return result;
  }

  // A tree of at most `depth` levels of blocks and lets over instructions.
  PertStmt tree(size_t depth) {
    const size_t kind = depth == 0 ? 0 : below(4);
    if (kind == 0) return PertStmt::inst(inst());
    if (kind == 3) return PertStmt::let_value(static_cast<uint8_t>(below(256)), value(), tree(depth - 1)).value();
    std::vector<PertStmt> children(below(4));
    for (PertStmt& child : children) child = tree(depth - 1);
    return (kind == 1 ? PertStmt::seq(std::move(children)) : PertStmt::par(std::move(children))).value();
  }

  size_t below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

}  // namespace pert_ipc::testing
