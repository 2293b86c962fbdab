/*
 * Implements the per-client round-robin channel over one shared State, guarded by a single mutex.
 * A sender appends to its client's lane and queues the client in `turns` only when that lane was
 * empty. The receiver pops the front client's oldest item and puts the client back at the tail if
 * it still has items. `ready` wakes the receiver for a new item or when the last sender goes.
 * `room` wakes senders blocked at a lane's bound when an item is taken, a client is refused, or
 * the receiver closes. Sender copies are counted, so an empty queue with zero senders means the
 * end.
 */
#include "agent/serve/request_channel.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace morvel::agent {

namespace request_channel_detail {

struct Lane {
  std::deque<RequestItem> items;
  std::size_t bytes = 0;  // the items' lines together
};

struct State {
  explicit State(LaneBound b) : bound(b) {}

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;  // a lane was taken from, or senders must give up waiting
  const LaneBound bound;
  // Only clients with something queued have a lane.
  std::map<uint64_t, Lane> lanes;
  // The clients with a lane, in the order their turns come.
  std::deque<uint64_t> turns;
  std::set<uint64_t> refused;  // dropped clients, whose later items are thrown away
  std::size_t senders = 0;
  bool receiver_alive = true;

  // With no turns and no senders the receiver still wakes, and `take` then returns nullopt, which
  // callers read as the end.
  bool ready_to_take() const { return !turns.empty() || senders == 0; }

  bool has_room(uint64_t client) const {
    auto lane = lanes.find(client);
    // Both limits are checked before adding, so a lane below them takes one more item of any size.
    // With items = 2, a lane holding 1 accepts another, while one holding 2 makes its sender wait.
    // An emptied lane is erased, so an empty lane always has room.
    return lane == lanes.end() || (lane->second.items.size() < bound.items && lane->second.bytes < bound.bytes);
  }

  // The front item of the client whose turn it is; that client, when it has
  // more, waits for its next turn behind every other client's.
  std::optional<RequestItem> take() {
    if (turns.empty()) return std::nullopt;
    // Every client in `turns` has a non-empty lane, so the find and front below are always valid.
    const uint64_t client = turns.front();
    turns.pop_front();
    auto lane = lanes.find(client);
    RequestItem item = std::move(lane->second.items.front());
    lane->second.items.pop_front();
    lane->second.bytes -= item.bytes;
    if (lane->second.items.empty()) {
      lanes.erase(lane);
    } else {
      turns.push_back(client);
    }
    return item;
  }
};

}  // namespace request_channel_detail

using request_channel_detail::State;

RequestSender::RequestSender(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}
RequestSender::RequestSender(const RequestSender& other) : RequestSender(other.state_) {}
RequestSender::RequestSender(RequestSender&& other) noexcept : state_(std::move(other.state_)) {}
RequestSender& RequestSender::operator=(const RequestSender& other) {
  // Builds a fresh copy first, so the shared count rises before the move-assignment releases the
  // old state.
  if (this != &other) *this = RequestSender(other);
  return *this;
}
RequestSender& RequestSender::operator=(RequestSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
RequestSender::~RequestSender() { release(); }

void RequestSender::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    // Only the last sender's departure wakes the receiver, because only then can a wait with
    // nothing queued end.
    last = --state_->senders == 0;
  }
  if (last) state_->ready.notify_all();
  state_.reset();
}

bool RequestSender::send(RequestItem item) const {
  if (!state_) return false;
  {
    std::unique_lock lock(state_->mutex);
    const uint64_t client = item.from.client;
    state_->room.wait(lock, [&] {
      return !state_->receiver_alive || state_->refused.contains(client) || state_->has_room(client);
    });
    if (!state_->receiver_alive) return false;
    // A refused client's item is dropped, yet the send reports success.
    if (state_->refused.contains(client)) return true;
    auto& lane = state_->lanes[client];
    // A client enters `turns` only when its lane was empty, so it holds at most one place in the
    // rotation.
    if (lane.items.empty()) state_->turns.push_back(client);
    lane.bytes += item.bytes;
    lane.items.push_back(std::move(item));
  }
  // There is one receiver, so waking one waiter suffices.
  state_->ready.notify_one();
  return true;
}

void RequestSender::refuse_from(uint64_t client) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->refused.insert(client);
  }
  state_->room.notify_all();
}

void RequestSender::forget_client(uint64_t client) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Only the refusal mark is removed; items queued before the refusal stay in the lane.
  state_->refused.erase(client);
}

RequestReceiver::RequestReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
RequestReceiver::RequestReceiver(RequestReceiver&&) noexcept = default;
RequestReceiver& RequestReceiver::operator=(RequestReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
RequestReceiver::~RequestReceiver() { close(); }

void RequestReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Queued items are discarded, and senders blocked on `room` wake to find `receiver_alive`
    // false and return false.
    state_->lanes.clear();
    state_->turns.clear();
  }
  state_->room.notify_all();
}

std::optional<RequestItem> RequestReceiver::recv() {
  std::optional<RequestItem> item;
  {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->ready_to_take(); });
    item = state_->take();
  }
  // A waiting sender may belong to any client, so all of them are woken to recheck their own lane.
  if (item) state_->room.notify_all();
  return item;
}

RequestReceiver::Timed RequestReceiver::recv_for(std::chrono::nanoseconds timeout) {
  Timed out;
  {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return state_->ready_to_take(); });
    out.item = state_->take();
    // On a timeout while senders remain, both `item` and `closed` are unset.
    out.closed = !out.item && state_->senders == 0;
  }
  if (out.item) state_->room.notify_all();
  return out;
}

std::pair<RequestSender, RequestReceiver> make_request_channel(LaneBound bound) {
  auto state = std::make_shared<State>(bound);
  return {RequestSender(state), RequestReceiver(state)};
}

}  // namespace morvel::agent
