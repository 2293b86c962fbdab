/*
 * Runs one sync pass over the worker's index connection: it checks that the shadow tables belong
 * to the held data key, pulls pages of sealed records from the cursor and opens each under that
 * key, hands the readable ones to merge_and_commit, and pushes what the merge reports as changed
 * here in sealed batches. Pull holds the records, the unreadable count and the limit flag between
 * its page loop and the merge. The order matters: nothing is counted or pushed until the merge has
 * committed, and a pull that fails still stamps the library's changes through stop_before_pull. A
 * push that finds another data key drops the held key so that the next pass acquires it again.
 */
#include "cloud/sync_pass.h"

#include <charconv>

#include "cloud/crypto.h"
#include "cloud/data_key.h"
#include "cloud/json_read.h"
#include "cloud/log_targets.h"
#include "cloud/paths.h"
#include "cloud/records.h"
#include "cloud/sync_merge.h"
#include "cloud/sync_request.h"
#include "core/base64.h"
#include "core/fault.h"
#include "core/log.h"
#include "db/lib.h"
#include "db/sync.h"
#include "db/sync_accounts.h"
#include "db/sync_edits.h"
#include "vault/aes_gcm.h"

namespace morvel::cloud {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Decoded ciphertexts shorter than this are counted unreadable before any decryption is tried; the
// test's 27-byte ciphertext is one of them.
constexpr size_t kSealedLeast = 28;

// Fails on any member other than these five, so one odd record makes read_changes reject the whole
// page.
Result<SyncRecordOut> read_record_out(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct SyncRecordOut"));
  MORVEL_TRY_VOID(r.only({"id", "deviceId", "seq", "dekId", "ciphertext"}));
  SyncRecordOut out;
  MORVEL_TRY(out.id, r.text("id"));
  MORVEL_TRY(out.device_id, r.optional_text("deviceId"));
  MORVEL_TRY(out.seq, r.i64("seq"));
  MORVEL_TRY(out.dek_id, r.text("dekId"));
  MORVEL_TRY(out.ciphertext, r.text("ciphertext"));
  return out;
}

// A stored number: optional sign, decimal digits, nothing else.
std::optional<int64_t> read_number(const std::optional<std::string>& text) {
  // A missing value reads as no number; callers then fall back, for example a missing cursor to 0.
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // Only a single leading '+' is dropped; std::from_chars takes a '-' itself, so "+120" gives 120,
  // "++1" and "12x" give nothing, and so does "" because from_chars finds no digits.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Database errors stop the pass as failed, carrying the error's text; the trigger test sees its
// own message "no shadow today" come through this way.
SyncStop database_failure(const Error& error) { return SyncStop::failed(error.text()); }

// What the pass knows before it pulls.
struct Start {
  int64_t cursor = 0;
  bool release_held_back = false;
};

// Steps 5 and 6: the shadow belongs to the held key's account and key id
// (otherwise both tables start afresh), and the pull starts at the cursor,
// or earlier where an older build held records back that this one reads.
Result<Start> prepare_tables(db::Connection& conn, const DataKey& key, std::string_view email,
                             uint32_t reads_version) {
  MORVEL_TRY(auto account, db::get_sync_state(conn, "account"));
  MORVEL_TRY(auto dek_id, db::get_sync_state(conn, "dek_id"));
  // A different account or key id means the shadow copies and the cursor describe other data, so
  // both tables start afresh and the pull starts from 0, as the new-data-key test shows with
  // "since=0".
  if (account != key.account || dek_id != key.dek_id) {
    MORVEL_TRY_VOID(db::reset_sync_tables(conn, key.account, key.dek_id, email));
  } else {
    MORVEL_TRY_VOID(db::note_sync_email(conn, email));
  }
  Start start;
  MORVEL_TRY(auto cursor, db::get_sync_state(conn, "cursor"));
  start.cursor = read_number(cursor).value_or(0);
  MORVEL_TRY(auto held_back, db::get_sync_state(conn, "held_back"));
  MORVEL_TRY(auto held_back_version, db::get_sync_state(conn, "held_back_v"));
  auto from = read_number(held_back);
  // Records are pulled again only by a build that reads a newer format than the one that held them
  // back; with cursor 450, held_back 0, held_back_v 1 and reads_version 2 the pull starts at 0.
  // The same build leaves the cursor where it is.
  if (from && read_number(held_back_version).value_or(0) < static_cast<int64_t>(reads_version)) {
    start.cursor = std::min(start.cursor, *from);
    start.release_held_back = true;
  }
  return start;
}

struct Pull {
  SyncContext& ctx;
  const DataKey& key;
  PulledRecords pulled;
  // Counts records dropped as unreadable, too new or naming another thing; records under another
  // key id are not counted here.
  uint64_t unreadable = 0;
  // Set together with complete = false when the limits stop the pull, so sync_pass asks its own
  // worker for another pass.
  bool more = false;  // stopped at the limits; the pass runs again

  void unreadable_record(const SyncRecordOut& record) {
    ++unreadable;
    log_event(LogLevel::Warn, log_target::kSync, "a sync record could not be opened or read",
              {field_text("record", record.id)});
  }

  void take(const SyncRecordOut& out) {
    // Records under another data key are not this account's any more.
    if (out.dek_id != key.dek_id) return;
    auto sealed = base64_decode(out.ciphertext);
    if (!sealed || sealed->size() < kSealedLeast) return unreadable_record(out);
    // The associated data binds account, record id and key id, so ciphertext moved to another id
    // or account fails to open.
    const std::string aad = record_associated_data(key.account, out.id, key.dek_id);
    const std::span<const uint8_t> all(*sealed);
    // The first kGcmNonceSize bytes are the nonce; the rest is handed to open_bytes as the sealed
    // body.
    auto plain = open_bytes(key.key, all.first(vault::kGcmNonceSize), bytes_of(aad), all.subspan(vault::kGcmNonceSize));
    if (!plain) return unreadable_record(out);
    auto record = read_record(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!record) return unreadable_record(out);
    if (record->v > ctx.tuning.newest_record_version) {
      // Kept for a build that reads it: the next such build pulls it again.
      const int64_t before = out.seq - 1;
      pulled.held_back = pulled.held_back ? std::min(*pulled.held_back, before) : before;
      return unreadable_record(out);
    }
    // Sealed under its id, but naming another thing: applied, it would
    // change that other memory, tag or search.
    if (!record_names_its_id(*record, out.id)) return unreadable_record(out);
    // The record keeps its arrival order among the incoming records.
    pulled.incoming.emplace_back(out.id, std::move(*record));
  }

  // Step 7: page after page, trusting no page to move the cursor on, up to
  // the pass's limits.
  SyncResult<void> run(int64_t cursor) {
    size_t pages = 0, records = 0;
    for (;;) {
      // The lambda captures the cursor by value, so each page asks from the value this iteration
      // has reached.
      auto page = sync_authorised<Changes>(*ctx.cloud, [cursor](HttpClient& client, const Credentials& credentials) {
        const std::string url = client.url(paths::changes_since(cursor));
        auto answer = request_value(client, Method::Get, url, {}, &credentials, false);
        if (!answer) return HttpResult<Changes>(std::unexpected(std::move(answer.error())));
        auto changes = read_changes(*answer);
        if (!changes) return HttpResult<Changes>(std::unexpected(unreadable_answer(url, changes.error())));
        return HttpResult<Changes>(std::move(*changes));
      });
      // The error is returned untouched; sync_pass passes it through stop_before_pull, and nothing
      // pulled so far is merged.
      if (!page) return stopped(std::move(page.error()));
      for (const SyncRecordOut& record : page->records) take(record);
      ++pages;
      records += page->records.size();
      if (!page->next) {
        // The cursor never moves backwards: a last page whose latest is below the cursor leaves
        // the cursor where it was.
        pulled.cursor = std::max(cursor, page->latest);
        return {};
      }
      // Without this check a service that repeats or lowers next would loop for ever; the pass
      // stops and the stored cursor stays, since nothing is committed.
      if (*page->next <= cursor) return stopped(SyncStop::failed("the server's change list did not move on"));
      cursor = *page->next;
      // Checked after each page is taken; with a page size of 10 and most_pages 2 a pass takes 20
      // records, so 45 records need three passes.
      if (pages >= ctx.tuning.most_pages || records >= ctx.tuning.most_records) {
        pulled.cursor = cursor;
        pulled.complete = false;
        more = true;
        return {};
      }
    }
  }
};

// Step 15: the records changed here, sealed, in batches; each batch's
// dirty marks are cleared once the service took it.
SyncResult<void> push_changes(SyncContext& ctx, const std::vector<std::pair<std::string, std::string>>& changed) {
  // A copy, because ctx.data_key may be reset below while this loop still uses the key.
  const DataKey key = *ctx.data_key;
  // With kPushBatch 200, 450 changed records go out as 200, 200 and 50.
  for (size_t from = 0; from < changed.size(); from += kPushBatch) {
    const size_t to = std::min(changed.size(), from + kPushBatch);
    SealedBatch batch;
    for (size_t i = from; i < to; ++i) {
      const auto& [id, body] = changed[i];
      const std::string aad = record_associated_data(key.account, id, key.dek_id);
      auto sealed = seal_bytes(key.key, bytes_of(aad), bytes_of(body));
      if (!sealed) return stopped(SyncStop::failed(crypto_error_text(sealed.error())));
      batch.emplace_back(id, base64_encode(*sealed));
    }
    // Nothing: the account's data key is another one.
    auto pushed = sync_authorised<std::optional<PushResult>>(
        *ctx.cloud, [&](HttpClient& client, const Credentials& credentials) -> HttpResult<std::optional<PushResult>> {
          auto result = push_records(client, credentials, key.dek_id, batch);
          if (result) return std::move(*result);
          if (is_data_key_changed(result.error())) return std::nullopt;
          return std::unexpected(std::move(result.error()));
        });
    if (!pushed) return stopped(std::move(pushed.error()));
    // The service reported another data key: dropping the key makes the next pass acquire it and
    // rebuild the tables; the dirty marks of this and later batches stay, so those records go out
    // again.
    if (!*pushed) {
      ctx.data_key.reset();
      return stopped(SyncStop::failed("the account's data key changed; the next pass picks it up"));
    }
    // Each batch clears its marks in its own transaction after the service took it, so batches
    // already cleared stay clear if a later batch fails.
    auto cleared = [&]() -> Result<void> {
      MORVEL_TRY(db::Connection * conn, open_sync_index(ctx));
      MORVEL_TRY(auto tx, db::Transaction::begin(*conn));
      for (size_t i = from; i < to; ++i) MORVEL_TRY_VOID(db::clear_sync_dirty(*conn, changed[i].first, changed[i].second));
      return tx.commit();
    }();
    if (!cleared) return stopped(database_failure(cleared.error()));
  }
  // Logged only when something was sent, so a pass with nothing changed adds no log line.
  if (!changed.empty()) {
    log_event(LogLevel::Info, log_target::kSync, "sync sent what changed here", {field("records", changed.size())});
  }
  return {};
}

// The records held back that this run has not told of yet: logged, and
// counted with the records that could not be read, since the view has no
// other place for a record that did not go in.
uint64_t newly_held_back(SyncContext& ctx, const std::vector<HeldBack>& held_back) {
  uint64_t count = 0;
  for (const HeldBack& held : held_back) {
    // ctx.held_back_noted keeps ids across passes, so a record that fails on every pass is logged
    // and counted only on its first failure.
    if (!ctx.held_back_noted.insert(held.id).second) continue;
    ++count;
    log_event(LogLevel::Warn, log_target::kSync, "a sync record could not be written here; every pass tries it again",
              {field_text("record", held.id), field_text("error", held.why)});
  }
  return count;
}

}  // namespace

Result<Changes> read_changes(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct Changes"));
  MORVEL_TRY_VOID(r.only({"records", "latest", "next"}));
  Changes out;
  MORVEL_TRY(Json records, r.any("records"));
  // The records member must pass check_sequence before each element is read strictly; any bad
  // element fails the whole answer.
  MORVEL_TRY_VOID(check_sequence(records));
  for (const Json& record : records) {
    MORVEL_TRY(SyncRecordOut one, read_record_out(record));
    out.records.push_back(std::move(one));
  }
  MORVEL_TRY(out.latest, r.i64("latest"));
  MORVEL_TRY(out.next, r.optional_i64("next"));
  return out;
}

Result<PushResult> read_push_result(const Json& value) {
  MORVEL_TRY(ObjectReader r, ObjectReader::open(value, "struct PushResult"));
  MORVEL_TRY_VOID(r.only({"seqs", "latest"}));
  PushResult out;
  MORVEL_TRY(Json seqs, r.any("seqs"));
  MORVEL_TRY_VOID(check_sequence(seqs));
  for (const Json& seq : seqs) {
    // Non-integer sequence numbers fail the answer, with the offending JSON in the message.
    if (!seq.is_number_integer()) return fail("invalid type: " + seq.dump() + ", expected i64");
    out.seqs.push_back(seq.get<int64_t>());
  }
  MORVEL_TRY(out.latest, r.i64("latest"));
  return out;
}

HttpResult<PushResult> push_records(HttpClient& client, const Credentials& credentials, std::string_view dek_id,
                                    const SealedBatch& batch) {
  OrderedJson records = OrderedJson::array();
  for (const auto& [id, ciphertext] : batch) records.push_back({{"id", id}, {"ciphertext", ciphertext}});
  // An ordered JSON object keeps the members in the order dekId, records in the request body.
  OrderedJson body = {{"dekId", dek_id}, {"records", std::move(records)}};
  const std::string url = client.url(paths::kSyncPush);
  auto answer = request_value(client, Method::Post, url, RequestBody::json(body.dump()), &credentials, false);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto result = read_push_result(*answer);
  if (!result) return std::unexpected(unreadable_answer(url, result.error()));
  return std::move(*result);
}

Result<db::Connection*> open_sync_index(SyncContext& ctx) {
  // Opens only when no connection is held; a failed open leaves ctx.index empty, so the next call
  // tries again.
  if (!ctx.index) {
    auto opened = db::open_index(ctx.index_path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // What sync writes came from elsewhere: no change the person made here.
    if (auto own = db::note_no_edits(*opened); !own) return std::unexpected(std::move(own.error()));
    ctx.index = std::move(*opened);
  }
  return &*ctx.index;
}

SyncStop stop_before_pull(SyncContext& ctx, SyncStop stop) {
  // A signed-out stop returns at once, since there is no device or account to stamp changes for.
  if (stop.kind == SyncStop::Kind::SignedOut) return stop;
  if (ctx.callbacks.gate && !ctx.callbacks.gate()) return stop;  // compacting: the next round stamps
  auto device = current_device(*ctx.cloud);
  auto account = account_id(*ctx.cloud);
  // Without a device or an account id the stamps have nothing to name, so nothing is stamped and
  // the stop is returned unchanged.
  if (!device || !account) return stop;
  auto conn = open_sync_index(ctx);
  Result<void> stamped = conn ? stamp_changes_made_here(**conn, device->id, *account, wall_clock_ms(ctx.tuning))
                              : Result<void>(std::unexpected(std::move(conn.error())));
  // A failed stamp is only logged; the stop is still returned unchanged, and the next round finds
  // the same changes to stamp.
  if (!stamped) {
    log_event(LogLevel::Warn, log_target::kSync, "the changes made here could not be noted; the next round notes them",
              {field_error("error", stamped.error())});
  }
  return stop;
}

void note_unreadable(SyncContext& ctx, uint64_t count) {
  change_view(ctx, [count](SyncView& view) { view.unreadable += count; });
}

SyncResult<std::vector<std::string>> sync_pass(SyncContext& ctx) {
  // Calling without a data key is a programming fault, not a stop.
  if (!ctx.data_key) fault("a sync pass runs only with a key");
  const DataKey key = *ctx.data_key;
  auto device = current_device(*ctx.cloud);
  // No current device means this computer is signed out, and the pass stops before any database
  // work.
  if (!device) return stopped(SyncStop::signed_out());

  auto conn = open_sync_index(ctx);
  if (!conn) return stopped(database_failure(conn.error()));
  auto start = prepare_tables(**conn, key, account_email(*ctx.cloud), ctx.tuning.newest_record_version);
  if (!start) return stopped(database_failure(start.error()));

  Pull pull{ctx, key, {}};
  pull.pulled.release_held_back = start->release_held_back;
  // Any pull failure stamps the library's changes before stopping, so they go out with the next
  // pass that succeeds; the cursor test sees them counted as dirty.
  if (auto pulled = pull.run(start->cursor); !pulled) return stopped(stop_before_pull(ctx, std::move(pulled.error())));

  // The connection is fetched again through open_sync_index after the pull, and its error is
  // handled like the first open.
  conn = open_sync_index(ctx);
  if (!conn) return stopped(database_failure(conn.error()));
  auto merged = merge_and_commit(**conn, device->id, pull.pulled, wall_clock_ms(ctx.tuning),
                                 ctx.tuning.newest_record_version);
  // A failed merge commits nothing, so the cursor stays, the same records are pulled next time,
  // and nothing is counted or pushed.
  if (!merged) return stopped(database_failure(merged.error()));
  // Counted once the cursor has moved past them: a pass that fails before
  // its commit pulls the same records again.
  if (uint64_t missing = pull.unreadable + newly_held_back(ctx, merged->held_back); missing > 0) {
    note_unreadable(ctx, missing);
  }

  if (auto pushed = push_changes(ctx, merged->push); !pushed) {
    // The settings that arrived are in the index whatever the push did.
    if (!merged->settings.empty() && ctx.callbacks.settings) ctx.callbacks.settings(merged->settings);
    return stopped(std::move(pushed.error()));
  }
  // The send's result is ignored; the next round pulls from the committed cursor whatever happens
  // to the command.
  if (pull.more) (void)ctx.own.send({SyncCommand::SyncNow, {}});
  return std::move(merged->settings);
}

}  // namespace morvel::cloud
