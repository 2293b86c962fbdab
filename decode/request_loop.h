// The decode helper's request loop: one request line at a time, each answered
// (a success line and its frame, or a failure line) before the next is taken.
//
//   serve_requests(STDIN_FILENO, STDOUT_FILENO, decode_heif_file);
//
// What must hold:
// - Lines end at "\n" (one "\r" before it is dropped); a last line without
//   "\n" still counts. End of input, a read error and a line that is not
//   UTF-8 end the loop.
// - A line that is not one JSON value gets no answer at all. A line longer
//   than 16 MiB is not read into memory; it is answered with a failure, and
//   the request after it is served as usual.
// - Each decode runs under a 30 s process alarm with no handler, so a decode
//   that hangs ends the process by SIGALRM; the alarm is cancelled before
//   anything is written and never runs while the loop waits for input.
// - A decode asked with "memory" may map at most that much more than the
//   helper has mapped (AddressSpaceLimit): an allocation past it fails the
//   decode, whatever picture the file holds.
// - A frame that breaks the limits (a side of 0, a side longer than asked, a
//   byte count other than width × height × 3) is a programming error of the
//   decoding step and ends the process before anything of it is written.
// - A failed write ends the loop: the reader has gone. The caller ignores
//   SIGPIPE so that such a write fails instead of killing the process.
//
// Thread-safety: runs on one thread; nothing is kept between requests.
#pragma once

#include <chrono>

#include "decode/frame.h"

namespace morvel::decode {

// The longest one decode may run.
inline constexpr std::chrono::seconds kDecodeTimeLimit{30};

// Serves requests read from `in_fd`, writing answers to `out_fd`, until the
// input ends, cannot be read or an answer cannot be written. A request with
// "size": true is answered by `size` alone: a success line whose width and
// height are the claimed size (and longest their larger), with no frame
// after it, so that the agent can reserve the decode's memory before asking
// for it.
void serve_requests(int in_fd, int out_fd, const DecodeStep& decode, const SizeStep& size);

}  // namespace morvel::decode
