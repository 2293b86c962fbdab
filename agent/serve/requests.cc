#include "agent/serve/requests.h"

#include <deque>
#include <system_error>
#include <thread>

#include "agent/serve/request_decode.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "db/lib.h"

namespace morvel::agent {

namespace {

constexpr std::string_view kTarget = "morvel_agent";

struct HeldWrite {
  int64_t id = 0;
  proto::Call call;
};

// The id of a line that did not decode, when it still carries an integer one.
std::optional<int64_t> salvage_id(std::string_view line) {
  auto parsed = proto::parse_json_line(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("id");
  if (id == parsed->end()) return std::nullopt;
  if (id->is_number_unsigned()) {
    uint64_t v = id->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (id->is_number_integer()) return id->get<int64_t>();
  return std::nullopt;
}

class Loop {
 public:
  Loop(RequestLoopInputs& in, HandlerContext& ctx, db::Connection& rw, Sender<ThumbnailJob>& jobs)
      : in_(in), ctx_(ctx), rw_(rw), jobs_(jobs) {}

  void run() {
    for (;;) {
      std::optional<RequestItem> item;
      if (!held_.empty() && !in_.write_gate->is_closed()) {
        log_event(LogLevel::Info, kTarget, "compacting is over, the writes held for it go ahead",
                  {{"writes", std::to_string(held_.size())}});
        while (!held_.empty()) {
          HeldWrite w = std::move(held_.front());
          held_.pop_front();
          if (!send(handle_request_then_sync(ctx_, w.id, w.call, rw_))) return;
        }
      }
      if (!held_.empty()) {
        auto got = in_.requests.recv_for(in_.gate_poll);
        if (got.closed) break;
        if (!got.item) continue;
        item = std::move(got.item);
      } else {
        item = in_.requests.recv();
      }
      if (!item || item->end) break;
      if (!serve(item->line)) return;
    }
    leave_with_held();
  }

  bool refused() const { return refused_; }

 private:
  bool send(const proto::Message& message) {
    if (in_.out.send(proto::encode_message(message))) return true;
    refused_ = true;
    return false;
  }

  // False when the loop must end.
  bool serve(const std::string& line) {
    if (proto::is_blank_line(line)) return true;
    auto request = decode_request(line);
    if (!request) {
      const DecodeError& e = request.error();
      log_event(LogLevel::Error, kTarget, "unreadable request",
                {{"kind", e.kind}, {"line", std::to_string(e.line)}, {"column", std::to_string(e.column)}});
      if (auto id = salvage_id(line)) {
        return send(proto::Message::error(*id, "unreadable request: " + e.text()));
      }
      return true;
    }
    int64_t id = request->id;
    std::string method = request->method;
    Result<proto::Call> call = proto::match_request(std::move(*request));
    if (!call) return send(proto::Message::error(id, call.error().text()));

    if (auto* thumb = std::get_if<proto::call::Thumbnail>(&*call)) {
      if (jobs_.send(ThumbnailJob{id, thumb->params.id, thumb->params.width})) return true;
      return send(proto::Message::error(id, "the thumbnailer has stopped"));
    }
    if (std::holds_alternative<proto::call::Quit>(*call)) {
      log_event(LogLevel::Info, kTarget, "asked to quit");
      (void)in_.out.send(proto::encode_message(proto::Message::result(id, nullptr)));
      proto::emit_event(in_.out, "quitting", nullptr);
      quit_ = true;
      return false;
    }
    if (proto::is_write_method(*call) && (in_.write_gate->is_closed() || !held_.empty())) {
      log_event(LogLevel::Info, kTarget, "a write waits for compacting to finish", {{"method", method}});
      held_.push_back({id, std::move(*call)});
      return true;
    }
    return send(handle_request_then_sync(ctx_, id, *call, rw_));
  }

 public:
  // Writes still held when the loop ends are answered, so that no client
  // waits for ever on a change that will not happen.
  void leave_with_held() {
    if (held_.empty() || refused_) return;
    log_event(LogLevel::Warn, kTarget, "stopping with writes still held for compacting, they are not applied",
              {{"writes", std::to_string(held_.size())}});
    for (const auto& w : held_) {
      if (!send(proto::Message::error(w.id, "the agent is stopping; this change was not applied"))) break;
    }
    held_.clear();
  }
  bool quit() const { return quit_; }

 private:
  RequestLoopInputs& in_;
  HandlerContext& ctx_;
  db::Connection& rw_;
  Sender<ThumbnailJob>& jobs_;
  std::deque<HeldWrite> held_;
  bool refused_ = false;
  bool quit_ = false;
};

}  // namespace

Result<void> run_requests(RequestLoopInputs in) {
  MORVEL_TRY(db::Connection ro, db::open_index_read_only(in.index_path));
  MORVEL_TRY(db::Connection rw, db::open_index(in.index_path));
  // Both live as long as the loop, which reads the same pages for every
  // status and timeline. Without the larger cache requests are only slower.
  for (db::Connection* conn : {&ro, &rw}) {
    if (auto cached = db::keep_pages_cached(*conn); !cached)
      log_event(LogLevel::Warn, kTarget, "the index's page cache could not be enlarged; requests may be slower",
                {field_error("error", cached.error())});
  }

  if (!in.write_gate) in.write_gate = std::make_shared<WriteGate>();
  if (!in.shortcuts) in.shortcuts = std::make_shared<ShortcutState>();
  load_shortcuts(*in.shortcuts, rw);
  Hemisphere hemisphere = resolve_hemisphere(ro);

  auto [jobs_tx, jobs_rx] = make_channel<ThumbnailJob>();
  try {
    std::thread([body = in.thumbnailer, jobs = std::move(jobs_rx), out = in.out, index = in.index_path,
                 cache = in.cache_path]() mutable {
      set_thread_name("thumbnailer");
      body(std::move(jobs), std::move(out), std::move(index), std::move(cache));
    }).detach();
  } catch (const std::system_error&) {
    fault("the thumbnailer thread would not start");
  }

  HandlerContext ctx;
  ctx.index_path = in.index_path;
  ctx.models_path = in.models_path;
  ctx.read_only = &ro;
  ctx.out = in.out;
  ctx.hemisphere = hemisphere;
  ctx.write_gate = in.write_gate;
  ctx.shortcuts = in.shortcuts;
  ctx.presence = in.presence;
  ctx.indexing_status = in.indexing_status;
  ctx.search = in.search;
  ctx.voice = in.voice;
  ctx.account = in.account;
  ctx.cloud_sync = in.cloud_sync;
  ctx.control = in.control;
  ctx.power = in.power;
  ctx.upkeep = in.upkeep;
  ctx.indexer_wake = in.indexer_wake;
  ctx.downloads = in.downloads;
  ctx.models = in.models;

  Loop loop(in, ctx, rw, jobs_tx);
  loop.run();
  if (loop.quit()) loop.leave_with_held();
  // Dropping the last job sender lets the thumbnailer finish its queue and end.
  jobs_tx = {};
  return {};
}

}  // namespace morvel::agent
