// The decode helper's line protocol: what a request line asks for and the
// exact text of its answers. The agent reads the answers by their bytes, so
// keys are compact and in byte order.
//
//   DecodeRequest r = read_request(json);   // {"path":"/a.heic","max":2048}
//   write(success_line(1024, 768, 4032));   // {"height":768,"longest":4032,"ok":true,"width":1024}\n
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/message.h"

namespace morvel::decode {

// The longest side a request gets when its "max" is absent or unusable.
inline constexpr uint32_t kDefaultMax = 4096;

struct DecodeRequest {
  std::string path;  // empty when the request has no text "path"; may hold any byte
  uint32_t max = kDefaultMax;
  bool size = false;  // "size": true asks only for the size the photo claims
  uint64_t memory = 0;  // "memory": the bytes the decode may map; 0 for no bound
};

// Any JSON value is a request. "path" counts only as a text. "max" counts
// only as a non-negative whole number written without fraction or exponent,
// clamped to 1..4096; otherwise max is 4096. "size" counts only as true.
// "memory" counts only as such a number.
DecodeRequest read_request(const proto::Json& value);

// The answer lines, each ended by "\n".
std::string success_line(uint32_t width, uint32_t height, uint32_t longest);
std::string failure_line(std::string_view error);
std::string probe_line(bool heic);

}  // namespace morvel::decode
