/*
 * Holds the out-of-line members of Argument and the by-name insertion of NamedNodes.
 */
#include "torch-gm-rs/fx/records.h"

#include <utility>

namespace torch_gm_rs::fx {

Argument::Argument(ArgumentKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
Argument::Argument(Argument&& other) noexcept = default;
Argument& Argument::operator=(Argument&& other) noexcept = default;
Argument::~Argument() = default;

void NamedNodes::insert(Node node) {
  // Runs before the move, while node.name is still intact; a new name maps to the index that
  // push_back is about to fill.
  const auto [position, inserted] = positions_.try_emplace(node.name, nodes_.size());
  if (inserted) {
    nodes_.push_back(std::move(node));
  } else {
    nodes_[position->second] = std::move(node);
  }
}

}  // namespace torch_gm_rs::fx
