// What a transport hands to the request loop: each request read once where
// it arrived, with the client it came from beside it (where its reply goes),
// or the end marker that stops the loop (end of standard input, or no client
// left).
//
// The channel keeps one first-in first-out lane per client and the loop
// takes from the lanes in turn, so one client's backlog (thousands of
// searches sent at once) holds another client's request back by at most one
// request per other busy client, and each client's own requests keep their
// order. The end marker travels in the lane of the client its route names
// (0, stdio's one client), behind what that client sent before it.
//
// A lane holds a bounded backlog: a client's reader that would pass it waits
// until the loop has taken from the lane, so a client sending without end
// is slowed to the pace it is served at (the socket holds the rest) instead
// of filling the agent's memory.
//
//   auto [tx, rx] = make_request_channel();
//   tx.send(RequestItem::request(proto::Route{1}, proto::read_request(line)));
//   while (auto item = rx.recv()) serve(*item);   // nullopt once every sender is gone
//
// Senders are copyable (each copy counts, as with core/channel.h) and may be
// used from any thread; the receiver belongs to the request loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/channel.h"
#include "proto/message.h"
#include "proto/request.h"

namespace morvel::agent {

struct RequestItem {
  bool end = false;         // the end marker; nothing else is set then
  proto::Route from;        // the client the line came from
  proto::RequestRead read;  // the request, or why the line is none
  std::size_t bytes = 0;    // the line's length, counted against its lane's bound

  static RequestItem request(proto::Route from, proto::RequestRead read, std::size_t bytes = 0) {
    return {false, from, std::move(read), bytes};
  }
  static RequestItem end_marker() { return {true, {}, {}, 0}; }
};

// How much one client's lane holds before its sender waits. A lane always
// takes one item, however large, when it is empty.
struct LaneBound {
  std::size_t items = 1024;
  std::size_t bytes = std::size_t{64} << 20;
};

namespace request_channel_detail {
struct State;
}

class RequestSender {
 public:
  RequestSender() = default;
  explicit RequestSender(std::shared_ptr<request_channel_detail::State> state);
  RequestSender(const RequestSender& other);
  RequestSender(RequestSender&& other) noexcept;
  RequestSender& operator=(const RequestSender& other);
  RequestSender& operator=(RequestSender&& other) noexcept;
  ~RequestSender();

  // Queues the item in its client's lane, first waiting while the lane is at
  // its bound. False (and the item dropped) when the receiver is gone or this
  // sender is empty. The item of a refused client is dropped too, but that is
  // no failure of the channel: true.
  bool send(RequestItem item) const;

  // The client was dropped: everything it sends from now on is thrown away
  // unserved (until `forget_client`). What it sent before is served as sent,
  // as a client's requests are when it hangs up.
  void refuse_from(uint64_t client) const;
  // The client's reader has ended and sends nothing more: a refused client is
  // forgotten (client numbers are never reused, so no other could send as it).
  void forget_client(uint64_t client) const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void release();
  std::shared_ptr<request_channel_detail::State> state_;
};

class RequestReceiver {
 public:
  RequestReceiver() = default;
  explicit RequestReceiver(std::shared_ptr<request_channel_detail::State> state);
  RequestReceiver(RequestReceiver&&) noexcept;
  RequestReceiver& operator=(RequestReceiver&& other) noexcept;
  RequestReceiver(const RequestReceiver&) = delete;
  RequestReceiver& operator=(const RequestReceiver&) = delete;
  ~RequestReceiver();

  // Waits for the next item, the next client's turn first; nullopt once
  // nothing is queued and every sender is gone.
  std::optional<RequestItem> recv();

  struct Timed {
    std::optional<RequestItem> item;  // set when an item came
    bool closed = false;              // every sender gone and nothing queued
  };
  // Waits at most `timeout` for the next item.
  Timed recv_for(std::chrono::nanoseconds timeout);

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void close();
  std::shared_ptr<request_channel_detail::State> state_;
};

std::pair<RequestSender, RequestReceiver> make_request_channel(LaneBound bound = {});

}  // namespace morvel::agent
