/*
 * Runs a helper process for a test with all three standard streams piped, and turns its standard
 * output into timestamped EventLine values. start spawns the process and a reader thread that
 * parses each output line as JSON and sends it into a channel. next, until and finish receive from
 * that channel on the test's thread, while send and close_stdin write to the process directly.
 * finish or the destructor joins the reader.
 */
#include "voice/testing/helper_run.h"

namespace morvel::voice::testing {

std::vector<std::string> names(const std::vector<EventLine>& lines) {
  std::vector<std::string> out;
  // A line that is not a JSON object, or that has no "event" field, gives an empty name, so it
  // still keeps its place in the list.
  for (const EventLine& l : lines) out.push_back(l.name());
  return out;
}

std::string dump(const std::vector<EventLine>& lines) {
  std::string out;
  for (const EventLine& l : lines) out += l.text + "\n";
  return out;
}

Result<std::unique_ptr<HelperRun>> HelperRun::start(std::vector<std::string> argv,
                                                    std::vector<std::pair<std::string, std::string>> env,
                                                    std::vector<std::string> unset_env) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = o.stdout_mode = o.stderr_mode = Stdio::Pipe;
  o.set_env = std::move(env);
  o.unset_env = std::move(unset_env);
  MORVEL_TRY(Process process, Process::spawn(o));
  // Plain new reaches the private constructor. The heap object also keeps the address of process_,
  // which the reader captures, fixed while the unique_ptr moves to the caller.
  std::unique_ptr<HelperRun> run(new HelperRun(std::move(process)));
  auto [tx, rx] = make_channel<EventLine>();
  run->lines_ = std::move(rx);
  run->reader_ = std::thread([p = &run->process_, tx = std::move(tx)] {
    for (;;) {
      Result<std::optional<std::string>> line = p->read_line();
      // A read error ends the thread just as the end of output does.
      if (!line || !*line) return;
      EventLine event;
      // The time is taken as the line is read, before parsing.
      event.at = std::chrono::steady_clock::now();
      event.text = **line;
      event.value = nlohmann::json::parse(event.text, nullptr, false);
      // Parsing without exceptions marks bad input as discarded. Storing null instead makes name()
      // give "" for it.
      if (event.value.is_discarded()) event.value = nullptr;
      tx.send(std::move(event));
    }
  });
  return run;
}

HelperRun::~HelperRun() {
  // The process is killed before the join, because the reader returns only on a read error or at
  // the end of output.
  process_.kill();
  if (reader_.joinable()) reader_.join();
}

std::optional<EventLine> HelperRun::next(std::chrono::milliseconds limit) {
  auto got = lines_.recv_for(limit);
  // An empty result on a closed channel means the output ended, not a timeout, so timed_out_ is
  // cleared then.
  timed_out_ = !got.item && !got.closed;
  return std::move(got.item);
}

std::vector<EventLine> HelperRun::until(const std::string& name, std::chrono::milliseconds limit) {
  // One deadline covers the whole call. With a limit of 500 ms and 400 ms spent on earlier lines,
  // the next wait gets 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<EventLine> lines;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, the wait is clamped to zero rather than made negative.
    std::optional<EventLine> line = next(std::max(left, std::chrono::milliseconds(0)));
    // On a timeout or at the end of output, the lines so far come back without the named one.
    // timed_out() tells the two cases apart.
    if (!line) return lines;
    lines.push_back(std::move(*line));
    if (lines.back().name() == name) return lines;
  }
}

Result<void> HelperRun::send(const std::string& line) { return process_.write(line); }

void HelperRun::close_stdin() { process_.close_stdin(); }

Result<HelperRun::Ending> HelperRun::finish(std::chrono::milliseconds limit) {
  Ending ending;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Short polls let the deadline be checked about every 100 ms. A line and the close can come in
    // one poll, so the item is kept before closed is tested.
    auto got = lines_.recv_for(std::chrono::milliseconds(100));
    if (got.item) ending.rest.push_back(std::move(*got.item));
    if (got.closed) break;
    if (std::chrono::steady_clock::now() > deadline) {
      process_.kill();
      reader_.join();
      return fail("the helper did not end within " + std::to_string(limit.count()) + " ms");
    }
  }
  reader_.join();
  MORVEL_TRY(ProcessOutput out, process_.read_all(limit));
  ending.err = std::move(out.err);
  ending.status = out.status;
  return ending;
}

}  // namespace morvel::voice::testing
