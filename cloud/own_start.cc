/*
 * Remembers the data key of a start-over that still awaits the service's answer, both in
 * ctx.started and as the secret kStartSecret. note_start sets both, started_key prefers memory and
 * otherwise reloads and caches the kept copy, and end_start clears both.
 */
#include "cloud/own_start.h"

#include "cloud/data_key.h"
#include "cloud/log_targets.h"
#include "core/log.h"

namespace morvel::cloud {

void note_start(SyncContext& ctx, const DataKey& started) {
  // Set before the store is tried, so a refused store still leaves the start known for this run.
  ctx.started = started;
  auto kept = keep_dek_secret(*ctx.cloud, kStartSecret, started.account, started.dek_id, started.key);
  if (!kept) {
    log_event(LogLevel::Warn, log_target::kSync,
              "the data key of a start over could not be kept; it lasts until Morvel quits",
              {field_error("error", kept.error())});
  }
}

std::optional<DataKey> started_key(SyncContext& ctx) {
  if (ctx.started) return ctx.started;
  std::optional<KeptDek> kept = read_dek_secret(*ctx.cloud, kStartSecret);
  // A kept record without a key counts as no start.
  if (!kept || !kept->key) return std::nullopt;
  ctx.started = DataKey{std::move(kept->account), std::move(kept->dek_id), std::move(*kept->key)};
  return ctx.started;
}

void end_start(SyncContext& ctx) {
  ctx.started.reset();
  auto forgotten = ctx.cloud->secrets->forget(std::string(kStartSecret));
  if (!forgotten) {
    log_event(LogLevel::Warn, log_target::kSync, "the data key of a start over could not be forgotten",
              {field_error("error", forgotten.error())});
  }
}

}  // namespace morvel::cloud
