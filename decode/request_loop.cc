/*
 * Reads input in 64 KiB blocks, frames it into lines and answers every complete line before
 * reading again, so answers come out in request order. A size request calls the size step alone. A
 * decode request runs the decode step under an alarm and an address-space limit, checks the
 * frame's shape, then writes the success line followed by the raw RGB bytes.
 */
#include "decode/request_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/fault.h"
#include "decode/memory_limit.h"
#include "decode/request.h"
#include "decode/request_lines.h"
#include "proto/message.h"

namespace morvel::decode {
namespace {

constexpr std::string_view kTooLong = "the request is longer than 16 MiB";

// Any breach calls fault before any of the frame is written. The byte count is compared in 64
// bits, so width × height × 3 cannot wrap.
void check_frame(const DecodedFrame& frame, uint32_t max) {
  if (frame.width == 0 || frame.height == 0)
    fault("the decoder made a frame of " + std::to_string(frame.width) + "x" + std::to_string(frame.height));
  if (std::max(frame.width, frame.height) > max)
    fault("the decoder made a frame of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
          ", longer than the " + std::to_string(max) + " asked for");
  if (frame.rgb.size() != uint64_t{frame.width} * frame.height * 3)
    fault("the decoder made " + std::to_string(frame.rgb.size()) + " bytes for a frame of " +
          std::to_string(frame.width) + "x" + std::to_string(frame.height));
}

// Answers one line; false when the answer could not be written.
bool answer(const RequestLine& line, int out_fd, const DecodeStep& decode, const SizeStep& size) {
  // The reader waits for an answer to every request it wrote, this one too.
  if (line.too_long) return write_all(out_fd, failure_line(kTooLong)).has_value();
  auto value = proto::parse_json_line(line.text);
  // A line that does not parse as one JSON value is dropped without an answer, and the loop goes
  // on to the next line.
  if (!value) return true;
  const DecodeRequest request = read_request(*value);
  if (request.size) {
    ::alarm(static_cast<unsigned>(kDecodeTimeLimit.count()));
    Result<PictureSize> claimed = size(request.path);
    ::alarm(0);
    if (!claimed) return write_all(out_fd, failure_line(claimed.error().text())).has_value();
    const uint32_t longest = std::max(claimed->width, claimed->height);
    return write_all(out_fd, success_line(claimed->width, claimed->height, longest)).has_value();
  }

  ::alarm(static_cast<unsigned>(kDecodeTimeLimit.count()));
  // The lambda scopes the limit to the decode alone. The limit is therefore lifted before the
  // alarm is cancelled and before the frame is checked or written.
  Result<DecodedFrame> frame = [&] {
    AddressSpaceLimit within(request.memory);
    return decode(request.path, request.max);
  }();
  ::alarm(0);

  if (!frame) return write_all(out_fd, failure_line(frame.error().text())).has_value();
  check_frame(*frame, request.max);
  if (!write_all(out_fd, success_line(frame->width, frame->height, frame->longest))) return false;
  const auto& rgb = frame->rgb;
  return write_all(out_fd, {reinterpret_cast<const char*>(rgb.data()), rgb.size()}).has_value();
}

}  // namespace

void serve_requests(int in_fd, int out_fd, const DecodeStep& decode, const SizeStep& size) {
  RequestLines framer;
  std::vector<RequestLine> lines;
  char buffer[64 * 1024];
  for (;;) {
    for (const auto& line : lines)
      if (!answer(line, out_fd, decode, size)) return;
    lines.clear();
    if (!framer.open()) return;
    ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    // An interrupted read is retried. The lines vector is already empty at that point, so the
    // retry answers nothing twice.
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input where it stands: the line it cut is not a line.
    if (n < 0) return;
    if (n == 0) framer.finish(lines);
    else framer.push({buffer, static_cast<std::size_t>(n)}, lines);
  }
}

}  // namespace morvel::decode
