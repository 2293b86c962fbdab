// The request loop: takes request lines one at a time from the transport,
// decodes and matches each, and answers it on this thread. "thumbnail" goes to
// the thumbnailer thread and "quit" ends the loop; while compacting runs, the
// methods that write to the index are held and then run in arrival order.
//
//   RequestLoopInputs in{.index_path = ..., .requests = std::move(t.requests), .out = out, ...};
//   Result<void> done = run_requests(std::move(in));   // returns when the agent should stop
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "agent/serve/handler.h"
#include "agent/serve/request_channel.h"
#include "agent/index/thumbnail_job.h"
#include "core/error.h"
#include "proto/message.h"

namespace morvel::agent {

struct RequestLoopInputs {
  std::filesystem::path index_path;
  std::filesystem::path cache_path;
  std::filesystem::path models_path;
  RequestReceiver requests;
  proto::OutputSender out;
  std::shared_ptr<WriteGate> write_gate;     // made here when none is given
  std::shared_ptr<ShortcutState> shortcuts;  // made here when none is given
  std::shared_ptr<Presence> presence;
  std::function<Result<proto::Json>(db::Connection& read_only)> indexing_status;
  SearchServices search;
  // The services start-up made, handed to the handler as they are; unset
  // ones make the methods that need them fail.
  std::shared_ptr<VoiceControl> voice;
  std::shared_ptr<cloud::Cloud> account;
  std::shared_ptr<cloud::Sync> cloud_sync;
  std::shared_ptr<IndexControl> control;
  std::shared_ptr<PowerState> power;
  std::shared_ptr<Upkeep> upkeep;
  IndexerWakeSender indexer_wake;
  std::shared_ptr<DownloadSet> downloads;
  ModelServices models;
  ThumbnailerBody thumbnailer = answer_thumbnails_unavailable;
  // While writes are held, how often the write gate is looked at.
  std::chrono::milliseconds gate_poll{50};
};

// Returns when the loop ends normally (quit, the end marker, no sender left,
// or the output refusing a line), or with the error of opening either index
// connection, before any request is read.
Result<void> run_requests(RequestLoopInputs inputs);

}  // namespace morvel::agent
