#include "cloud/own_start.h"

#include "cloud/data_key.h"
#include "cloud/log_targets.h"
#include "cloud/session.h"
#include "core/log.h"

namespace morvel::cloud {

void note_start(SyncContext& ctx, const DataKey& started) {
  ctx.started = started;
  std::string text = kept_dek_json(started.account, started.dek_id, started.key);
  auto kept = keep_for_sign_in(*ctx.cloud, started.account, kStartSecret, bytes_of(text));
  wipe(text);
  if (!kept) {
    log_event(LogLevel::Warn, log_target::kSync,
              "the data key of a start over could not be kept; it lasts until Morvel quits",
              {field_error("error", kept.error())});
  }
}

std::optional<DataKey> started_key(SyncContext& ctx) {
  if (ctx.started) return ctx.started;
  auto read = ctx.cloud->secrets->read(std::string(kStartSecret));
  if (!read || !*read) return std::nullopt;
  std::string text((*read)->begin(), (*read)->end());
  wipe(**read);
  std::optional<KeptDek> kept = read_kept_dek_record(text);
  wipe(text);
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
