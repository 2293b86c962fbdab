#include "agent/serve/requests.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

#include "agent/companion/shortcut_state.h"
#include "agent/log_targets.h"
#include "agent/serve/handler.h"
#include "agent/serve/hemisphere.h"
#include "agent/serve/sync_link.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "db/lib.h"
#include "platform/memory.h"

namespace morvel::agent {

namespace {

constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

struct HeldWrite {
  proto::Route from;
  int64_t id = 0;
  proto::Call call;
};

class Loop {
 public:
  Loop(const Services& services, RequestReceiver& requests, RequestLoopOptions options, HandlerContext& ctx,
       db::Connection& rw, Sender<ThumbnailJob>& jobs)
      : services_(services), requests_(requests), options_(options), ctx_(ctx), rw_(rw), jobs_(jobs) {}

  void run() {
    for (;;) {
      std::optional<RequestItem> item;
      if (!held_.empty() && !services_.write_gate->is_closed()) {
        log_event(LogLevel::Info, log_target::kAgent, "compacting is over, the writes held for it go ahead",
                  {field("writes", held_.size())});
        while (!held_.empty()) {
          HeldWrite w = std::move(held_.front());
          held_.pop_front();
          if (!send(w.from, handle_request_then_sync(ctx_, w.id, w.call, rw_))) return;
        }
      }
      if (!held_.empty()) {
        auto got = requests_.recv_for(options_.gate_poll);
        if (got.closed) break;
        if (!got.item) continue;
        item = std::move(got.item);
      } else if (pages_cached_) {
        // A spell longer than the clock can wait for (the quiet spell may be
        // set to any number of seconds) is waited as a century.
        auto got = requests_.recv_for(std::min(options_.release_pages_after, kLongestWait));
        if (got.closed) break;
        if (!got.item) {
          release_pages();
          continue;
        }
        item = std::move(got.item);
      } else {
        item = requests_.recv();
      }
      if (!item || item->end) break;
      pages_cached_ = true;
      if (!serve(*item)) return;
    }
    leave_with_held();
  }

  // Writes still held when the loop ends are answered, so that no client
  // waits for ever on a change that will not happen.
  void leave_with_held() {
    if (held_.empty() || refused_) return;
    log_event(LogLevel::Warn, log_target::kAgent,
              "stopping with writes still held for compacting, they are not applied", {field("writes", held_.size())});
    for (const auto& w : held_) {
      if (!send(w.from, proto::Message::error(w.id, "the agent is stopping; this change was not applied"))) break;
    }
    held_.clear();
  }
  bool quit() const { return quit_; }

 private:
  // On a large library the pages that status, the timeline and searches
  // read are most of what the agent holds; a quiet agent holds them no
  // longer, as it holds no signatures or text model.
  void release_pages() {
    db::release_cached_pages(*ctx_.read_only);
    db::release_cached_pages(rw_);
    platform::release_free_memory();
    pages_cached_ = false;
    log_event(LogLevel::Info, log_target::kAgent, "index pages let go after a quiet spell");
  }

  bool send(proto::Route to, const proto::Message& reply) {
    const bool sent = services_.reply_now ? services_.reply_now({to, proto::encode_message(reply)})
                                          : proto::send_reply(services_.out, to, reply).has_value();
    if (!sent) refused_ = true;
    return sent;
  }

  // False when the loop must end.
  bool serve(RequestItem& item) {
    proto::RequestRead& read = item.read;
    if (!read.request) {
      const proto::RequestFailure& f = read.failure;
      log_event(LogLevel::Error, log_target::kAgent, "unreadable request",
                {field_display("kind", f.kind), field("line", f.line), field("column", f.column)});
      if (f.reply_id) return send(item.from, proto::Message::error(*f.reply_id, read.request.error().text()));
      return true;
    }
    proto::Request& request = *read.request;
    const int64_t id = request.id;
    std::string method = request.method;
    Result<proto::Call> call = proto::match_request(std::move(request));
    if (!call) return send(item.from, proto::Message::error(id, call.error().text()));

    if (auto* thumb = std::get_if<proto::call::Thumbnail>(&*call)) {
      if (jobs_.send(ThumbnailJob{id, item.from, thumb->params.id, thumb->params.width})) return true;
      return send(item.from, proto::Message::error(id, "the thumbnailer has stopped"));
    }
    if (std::holds_alternative<proto::call::Quit>(*call)) {
      log_event(LogLevel::Info, log_target::kAgent, "asked to quit");
      (void)send(item.from, proto::Message::result(id, nullptr));
      proto::emit_event(services_.out, "quitting", nullptr);
      quit_ = true;
      return false;
    }
    if (proto::is_write_method(*call) && (services_.write_gate->is_closed() || !held_.empty())) {
      log_event(LogLevel::Info, log_target::kAgent, "a write waits for compacting to finish",
                {field_display("method", method)});
      held_.push_back({item.from, id, std::move(*call)});
      return true;
    }
    return send(item.from, handle_request_then_sync(ctx_, id, *call, rw_));
  }

  const Services& services_;
  RequestReceiver& requests_;
  RequestLoopOptions options_;
  HandlerContext& ctx_;
  db::Connection& rw_;
  Sender<ThumbnailJob>& jobs_;
  std::deque<HeldWrite> held_;
  bool refused_ = false;
  bool quit_ = false;
  bool pages_cached_ = true;  // the connections may hold pages read since the last release
};

}  // namespace

Result<void> run_requests(const Services& services, RequestReceiver requests, RequestLoopOptions options) {
  MORVEL_TRY(db::Connection ro, db::open_index_read_only(services.index_path));
  MORVEL_TRY(db::Connection rw, db::open_index(services.index_path));
  // Both live as long as the loop, which reads the same pages for every
  // status, timeline and search; the read-only one answers searches. Without
  // the larger caches requests are only slower.
  auto cached = db::keep_search_pages_cached(ro);
  if (cached) cached = db::keep_pages_cached(rw);
  if (!cached)
    log_event(LogLevel::Warn, log_target::kAgent,
              "the index's page cache could not be enlarged; requests may be slower",
              {field_error("error", cached.error())});

  load_shortcuts(*services.shortcuts, rw);
  HandlerContext ctx{services, &ro, resolve_hemisphere(ro)};

  auto [jobs_tx, jobs_rx] = make_channel<ThumbnailJob>();
  try {
    std::thread([body = services.thumbnailer, jobs = std::move(jobs_rx), out = services.out,
                 index = services.index_path, cache = services.cache_path]() mutable {
      set_thread_name("thumbnailer");
      body(std::move(jobs), std::move(out), std::move(index), std::move(cache));
    }).detach();
  } catch (const std::system_error&) {
    fault("the thumbnailer thread would not start");
  }

  Loop loop(services, requests, options, ctx, rw, jobs_tx);
  loop.run();
  if (loop.quit()) loop.leave_with_held();
  // Dropping the last job sender lets the thumbnailer finish its queue and end.
  jobs_tx = {};
  return {};
}

}  // namespace morvel::agent
