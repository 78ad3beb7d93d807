/*
 * Delivers one reply from the first weak-handle holder to answer: create pairs the two ends, and
 * put takes the sender out.
 */
#include "sprinter/sprint/postbox.h"

namespace sprinter {

std::pair<std::shared_ptr<Postbox>, base::async::OneshotReceiver<SprintReply>> Postbox::create() {
  auto [sender, receiver] = base::async::oneshot<SprintReply>();
  return {std::make_shared<Postbox>(std::move(sender)), std::move(receiver)};
}

Postbox::Postbox(base::async::OneshotSender<SprintReply> sender) : sender_(std::move(sender)) {}

void Postbox::put(const std::weak_ptr<Postbox>& handle, SprintOutcome value) {
  const std::shared_ptr<Postbox> postbox = handle.lock();
  if (!postbox) return;
  // The sender is swapped out under the lock but used after it, so send runs without the mutex
  // held.
  std::optional<base::async::OneshotSender<SprintReply>> sender;
  {
    const std::lock_guard lock(postbox->mutex_);
    sender.swap(postbox->sender_);
  }
  if (sender) (void)std::move(*sender).send(SprintReply{std::move(value)});
}

}  // namespace sprinter
