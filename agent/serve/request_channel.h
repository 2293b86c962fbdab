// What a transport hands to the request loop: request lines as they were
// framed (socket ids already swapped for internal numbers), or the end marker
// that stops the loop (end of standard input, or no client left).
#pragma once

#include <string>

#include "core/channel.h"

namespace morvel::agent {

struct RequestItem {
  bool end = false;  // the end marker; `line` is empty then
  std::string line;

  static RequestItem request(std::string line) { return {false, std::move(line)}; }
  static RequestItem end_marker() { return {true, {}}; }
};

using RequestSender = Sender<RequestItem>;
using RequestReceiver = Receiver<RequestItem>;

}  // namespace morvel::agent
