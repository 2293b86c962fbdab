// A channel of many senders and one receiver, unbounded: the way work and
// lines move between threads (transport to request loop, producers to the
// output writer, jobs to the thumbnailer, ...).
//
//   auto [tx, rx] = morvel::make_channel<std::string>();
//   std::thread t([tx = std::move(tx)] { tx.send("line"); });
//   while (auto item = rx.recv()) use(*item);   // nullopt once every sender is gone
//
// A bounded channel (make_bounded_channel) is for senders that must never
// wait, such as an audio callback: a send to a full channel drops the item.
// Sending never waits for room in either kind.
//
// The channel counts its live senders: when the last one is destroyed the
// receiver wakes and, after draining what is queued, sees the end. When the
// receiver is destroyed, sends fail and their items are dropped. Senders are
// copyable (each copy counts) and may be used from any thread; the receiver
// belongs to one thread at a time, except that threads which agree among
// themselves who takes what (under a lock of their own) may share it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace morvel {

namespace channel_detail {

template <typename T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::size_t capacity = 0;  // 0: unbounded
};

}  // namespace channel_detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues an item. False (and the item dropped) when the receiver is gone,
  // a bounded channel is full or this sender is empty.
  bool send(T item) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) return false;
      state_->queue.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return true;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next item; nullopt once the queue is empty and every sender
  // is gone.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  // Waits until an item is queued, without taking it; false once the queue
  // is empty and every sender is gone.
  bool wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return !state_->queue.empty();
  }

  // Whether an item is queued now; it stays queued.
  bool pending() const {
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty();
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  struct Timed {
    std::optional<T> item;  // set when an item came
    bool closed = false;    // every sender gone and nothing queued
  };
  // Waits at most `timeout` for the next item.
  template <typename Rep, typename Period>
  Timed recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    Timed out;
    out.item = take(lock);
    out.closed = !out.item && state_->senders == 0;
    return out;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    T item = std::move(state_->queue.front());
    state_->queue.pop_front();
    return item;
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` (at least 1) items not yet received.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace morvel
