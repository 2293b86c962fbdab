// The service's event stream: a long-lived answer to GET /v1/sync/events in
// the server-sent events format, through which the service says at once
// that something happened on the account (changed, pairing, paired, key).
// The thread "sync-events" keeps it open, reconnecting after 2 s doubling to
// 60 s (2 s again after a connection that lasted over a minute), and turns
// each event into a ServerEvent command for the sync worker. Each answer
// that opens also asks the worker for one round (SyncNow): events sent while
// no stream was open are not sent again.
//
//   auto stream = std::make_shared<EventStreamSwitch>();
//   stream->running = true;
//   follow_sync_events({commands, stream, ++stream->generation, cloud_state, {}});   // on "sync-events"
//
//   SyncEventReader reader([](std::optional<SyncEventKind> kind) { ...; return true; });
//   reader.feed("data: {\"kind\":\"changed\"}\n\n");
//
// Thread-safety: the switch is shared by the "sync" thread (which sets and
// clears it) and the "sync-events" thread (which reads it); everything else
// belongs to the thread that follows the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/state.h"
#include "cloud/sync.h"
#include "core/channel.h"

namespace morvel::cloud {

// Whether a "sync-events" thread should run, and which one: each start
// takes a new generation, and a thread whose generation is no longer the
// current one sends nothing more and ends, so a stop followed at once by a
// start never leaves two threads sending.
struct EventStreamSwitch {
  std::atomic<bool> running{false};
  std::atomic<uint64_t> generation{0};
  // "sync-events" threads alive, old generations included.
  std::atomic<int> threads{0};
};

// The stream's limits and waits. The defaults are the product's; tests
// shorten the limits and record the waits instead of sleeping them.
struct EventStreamTuning {
  std::chrono::milliseconds connect_limit{20'000};
  // From the connection to the answer's status and headers.
  std::chrono::milliseconds head_limit{20'000};
  // How long one answer's body may last; the stream is then reopened.
  std::chrono::milliseconds body_limit{600'000};
  // A connection that lasted longer is followed by the shortest wait.
  std::chrono::milliseconds long_connection{60'000};
  // Sleeps between connections; empty: the thread really sleeps.
  std::function<void(std::chrono::seconds)> sleep;
  // Starts the thread with the body given; false when the system refuses.
  // Empty: a detached std::thread.
  std::function<bool(std::function<void()>)> start_thread;
};

// What a "sync-events" thread is started with.
struct EventStreamInputs {
  Sender<SyncRequest> commands;
  std::shared_ptr<EventStreamSwitch> stream;
  uint64_t generation = 0;  // this thread's
  // Never kept alive by the thread: once the cloud state is gone, it ends.
  std::weak_ptr<CloudState> cloud;
  EventStreamTuning tuning;
};

// The thread's body: connects, reads events, waits, again, until the switch
// is turned off (or moved on to another generation) or the cloud state is
// gone. Failures to connect are logged at info as "the sync event stream
// closed" with the error; answers that end are not logged. A refusal that
// says the account or this computer may be gone (`says_account_gone`) also
// asks for an account check.
void follow_sync_events(EventStreamInputs inputs);

// One event's data as the service writes it: {"kind": <kind>} with
// optional "deviceId" (text or null) and "latest" (whole number or null),
// no other member; the kind a text, or the one-member object {<kind>: null}.
// Nothing for anything else.
std::optional<SyncEventKind> read_sync_event(std::string_view data);

// The longest line, and the most data one event may gather.
inline constexpr size_t kLongestEventLine = 64 * 1024;
inline constexpr size_t kLargestEventData = 64 * 1024;

// Reads the event stream's lines as the bytes arrive, in any pieces. Each
// blank line that ends an event with data hands `on_event` its kind, or
// nothing when the data is not a readable event (or was larger than
// `kLargestEventData`, whose remaining lines are skipped); `on_event`
// answers whether to go on reading. A line that is not UTF-8, or longer
// than `kLongestEventLine`, ends the reading.
class SyncEventReader {
 public:
  using OnEvent = std::function<bool(std::optional<SyncEventKind>)>;
  explicit SyncEventReader(OnEvent on_event) : on_event_(std::move(on_event)) {}

  // False once reading has ended (now or before).
  bool feed(std::string_view bytes);
  // The answer ended: a last line without its line break is taken too.
  void finish();
  bool ended() const { return ended_; }

 private:
  bool take_line(std::string_view line);

  OnEvent on_event_;
  std::string line_;  // the part of a line that came so far
  std::string data_;  // the event's data lines so far
  bool oversized_ = false;  // the event's data grew too large: skip to its end
  bool ended_ = false;
};

}  // namespace morvel::cloud
