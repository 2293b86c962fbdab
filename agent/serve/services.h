// The services start-up made, as the request loop and every request handler
// reach them: one record, shared by reference. Start-up fills it once
// (agent/startup/services.h); the request loop adds only what it owns itself
// (its connections, the hemisphere) in the handler's context.
//
// Every member is a handle the service itself guards. One that is unset, in
// builds and tests that leave the service out, makes the methods that need
// it fail.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "agent/index/model_downloads.h"
#include "agent/index/search_services.h"
#include "agent/index/thumbnail_job.h"
#include "agent/index/thumbnailer.h"
#include "agent/index_control.h"
#include "agent/upkeep/write_gate.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "proto/json_fwd.h"
#include "proto/output.h"

// The services are reached through shared handles, so naming them is enough
// here: a file that uses one includes that service's own header, and a
// handler file does not compile every service it never touches.
namespace morvel::cloud {
struct AccountHandle;
struct Sync;
}  // namespace morvel::cloud

namespace morvel::agent {

struct Presence;
struct ShortcutState;
struct PowerState;
struct SoundWatch;
struct Upkeep;
struct VoiceControl;

struct Services {
  Services();  // with a new write gate and a new shortcut state

  std::filesystem::path index_path;
  std::filesystem::path cache_path;
  std::filesystem::path models_path;
  proto::OutputSender out;  // replies and events leave through it
  // When set, the request loop's replies leave through it instead, without
  // a hand-over to the writer thread (the socket transport's).
  proto::ReplyWriter reply_now;

  // Compacting closes it; the request loop holds write methods meanwhile.
  std::shared_ptr<WriteGate> write_gate;
  // Filled by the request loop from the settings as it starts.
  std::shared_ptr<ShortcutState> shortcuts;
  std::shared_ptr<Presence> presence;

  // Indexing control, pace, upkeep, model fetching and what search uses of
  // the indexing service.
  std::shared_ptr<IndexControl> control;
  std::shared_ptr<PowerState> power;
  std::shared_ptr<Upkeep> upkeep;
  IndexerWakeSender indexer_wake;  // a failed wake is ignored
  std::shared_ptr<DownloadSet> downloads;
  ModelServices models;
  SearchServices search;
  // The "status" record in its JSON form, over the request loop's read-only
  // connection.
  std::function<Result<proto::Json>(db::Connection& read_only)> indexing_status;
  // The body of the thread "thumbnailer", which answers "thumbnail" requests.
  ThumbnailerBody thumbnailer = run_thumbnailer;

  // Voice control, the cloud account and the sync worker.
  std::shared_ptr<VoiceControl> voice;
  std::shared_ptr<SoundWatch> sound;  // the sound state's watch, for the sound requests and tests
  std::shared_ptr<cloud::AccountHandle> account;
  std::shared_ptr<cloud::Sync> cloud_sync;
};

}  // namespace morvel::agent
