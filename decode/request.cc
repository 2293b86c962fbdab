/*
 * Turns a parsed JSON request into a DecodeRequest and writes the three kinds of answer line as
 * compact JSON, each ended by a newline. Each request field is kept only when its JSON type
 * matches; otherwise the default stays.
 */
#include "decode/request.h"

#include <algorithm>

#include "decode/frame.h"

namespace morvel::decode {

DecodeRequest read_request(const proto::Json& value) {
  DecodeRequest request;
  // A value that is not an object, such as a bare string or an array, gives the defaults: empty
  // path, max kDefaultMax, no size request and memory 0.
  if (!value.is_object()) return request;
  if (auto path = value.find("path"); path != value.end() && path->is_string()) request.path = path->get<std::string>();
  // The parser keeps whole non-negative numbers as unsigned; negative ones,
  // "-0", fractions, exponents and numbers past 64 bits are something else.
  if (auto size = value.find("size"); size != value.end() && size->is_boolean()) request.size = size->get<bool>();
  if (auto memory = value.find("memory"); memory != value.end() && memory->is_number_unsigned())
    request.memory = memory->get<uint64_t>();
  if (auto max = value.find("max"); max != value.end() && max->is_number_unsigned())
    request.max = static_cast<uint32_t>(std::clamp<uint64_t>(max->get<uint64_t>(), 1, kMaxSide));
  return request;
}

std::string success_line(uint32_t width, uint32_t height, uint32_t longest) {
  proto::Json answer = {{"height", height}, {"longest", longest}, {"ok", true}, {"width", width}};
  return proto::json_text(answer) + "\n";
}

std::string failure_line(std::string_view error) {
  proto::Json answer = {{"error", std::string(error)}, {"ok", false}};
  return proto::json_text(answer) + "\n";
}

std::string probe_line(bool heic) { return proto::json_text(proto::Json{{"heic", heic}}) + "\n"; }

}  // namespace morvel::decode
