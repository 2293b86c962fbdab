// What a transport hands to the request loop: each request read once where
// it arrived, with the client it came from beside it (where its reply goes),
// or the end marker that stops the loop (end of standard input, or no client
// left).
#pragma once

#include "core/channel.h"
#include "proto/message.h"
#include "proto/request.h"

namespace morvel::agent {

struct RequestItem {
  bool end = false;         // the end marker; nothing else is set then
  proto::Route from;        // the client the line came from
  proto::RequestRead read;  // the request, or why the line is none

  static RequestItem request(proto::Route from, proto::RequestRead read) {
    return {false, from, std::move(read)};
  }
  static RequestItem end_marker() { return {true, {}, {}}; }
};

using RequestSender = Sender<RequestItem>;
using RequestReceiver = Receiver<RequestItem>;

}  // namespace morvel::agent
