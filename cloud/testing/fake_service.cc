// The fake cloud service: capabilities, the account and its devices, pairing,
// the data key's copies, the sealed records with their sequence numbers, and
// the event stream. Request bodies are read strictly: exactly the members the
// agent sends, of the right types, or 400.
#include <charconv>
#include <variant>

#include "cloud/codes.h"
#include "cloud/paths.h"
#include "cloud/testing/fake_cloud_state.h"

namespace morvel::cloud::testing {
namespace {

using State = FakeCloud::State;

// Holds the account found through the access token and the device id from the x-morvel-device
// header.
struct Caller {
  FakeAccount* account = nullptr;
  std::string device_id;
};

ServerAnswer bad_request(const std::string& why) { return error_answer(400, "bad_request", why); }

// The JSON object body with exactly these members, or the 400 answer.
std::variant<Json, ServerAnswer> read_body(const ServerRequest& r, std::initializer_list<const char*> members) {
  if (header_value(r.headers, "content-type") != "application/json") return bad_request("the body is not JSON");
  // Parsing with exceptions off yields a discarded value for bad JSON. That value is not an
  // object, so it gets the 400 below.
  Json doc = Json::parse(r.body, nullptr, false);
  // A matching size plus each name being present means exactly these members; callers check their
  // types.
  if (!doc.is_object() || doc.size() != members.size()) return bad_request("the body is not the record expected");
  for (const char* m : members) {
    if (!doc.contains(m)) return bad_request(std::string("the body has no ") + m);
  }
  return doc;
}

// Callers confirm each member is present first; this only checks types.
bool all_strings(const Json& doc, std::initializer_list<const char*> members) {
  for (const char* m : members) {
    if (!doc[m].is_string()) return false;
  }
  return true;
}

// Accepts hex digits in either case.
bool is_hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The caller of an authorised request; the caller of this holds the mutex.
// `registered` asks for an account the service knows and a device it has.
std::variant<Caller, ServerAnswer> authorise(State& s, const ServerRequest& r, bool registered) {
  std::string auth = header_value(r.headers, "authorization");
  if (!auth.starts_with("Bearer ")) return error_answer(401, std::string(codes::kInvalidToken), "no bearer token");
  // substr(7) strips the "Bearer " prefix.
  auto grant = s.access_tokens.find(auth.substr(7));
  // A token is refused from its expiry second onward, since expires <= now counts as expired.
  if (grant == s.access_tokens.end() || grant->second.expires <= s.now()) {
    return error_answer(401, std::string(codes::kInvalidToken), "the access token is not valid");
  }
  Caller caller{s.account_by_id(grant->second.account_id), header_value(r.headers, "x-morvel-device")};
  if (!caller.account) return error_answer(401, std::string(codes::kInvalidToken), "the account is gone");
  // Registration needs only a live token whose account exists; the device does not have to be
  // known yet.
  if (!registered) return caller;
  if (!caller.account->registered) {
    return error_answer(403, std::string(codes::kNotRegistered), "the account has not accepted the terms");
  }
  auto device = s.devices.find(caller.device_id);
  // A device that belongs to another account is treated like one that does not exist.
  if (device == s.devices.end() || device->second.account_id != caller.account->id) {
    return error_answer(401, std::string(codes::kDeviceUnknown), "this computer is not on the account");
  }
  // Every authorised call from a registered device updates its last_seen.
  device->second.last_seen = s.now();
  return caller;
}

// paired needs both a data key in force and a sealed copy for this device. start_sync clears all
// copies, so every device reads unpaired after a new key.
Json device_out(const FakeAccount& account, const FakeDevice& d, const std::string& current) {
  return {{"id", d.id},
          {"name", d.name},
          {"platform", d.platform},
          {"appVersion", d.app_version},
          {"firstSeen", d.first_seen},
          {"lastSeen", d.last_seen},
          {"paired", account.dek_id.has_value() && account.sealed.contains(d.id)},
          {"current", d.id == current}};
}

Json devices_of(const State& s, const FakeAccount& account, const std::string& current) {
  Json list = Json::array();
  for (const auto& [id, d] : s.devices) {
    if (d.account_id == account.id) list.push_back(device_out(account, d, current));
  }
  return list;
}

Json me(const State& s, const FakeAccount& account, const std::string& current) {
  return {{"account",
           {{"id", account.id},
            {"email", account.email},
            {"termsVersion", account.terms_version},
            {"createdAt", account.created_at}}},
          {"devices", devices_of(s, account, current)}};
}

// The only route answered before the lock and before authorise, so it needs no token.
ServerAnswer capabilities(const State& s) {
  return json_answer(200, {{"version", "1.0.0"},
                           {"minClient", "0.0.1"},
                           {"issuer", s.base_url + "/oidc"},
                           {"clientId", "morvel-agent"},
                           {"idp", "mock"},
                           {"termsVersion", "2024-01"},
                           {"features", {"sync", "pairing"}}});
}

ServerAnswer register_device(State& s, const Caller& c, const ServerRequest& r) {
  auto body = read_body(r, {"device", "termsVersion"});
  if (auto* refused = std::get_if<ServerAnswer>(&body)) return *refused;
  Json& doc = std::get<Json>(body);
  const Json& d = doc["device"];
  // The device must have exactly five members, and all of them must be strings.
  if (!doc["termsVersion"].is_string() || !d.is_object() || d.size() != 5 ||
      !d.contains("id") || !d.contains("name") || !d.contains("platform") || !d.contains("appVersion") ||
      !d.contains("publicKey") || !all_strings(d, {"id", "name", "platform", "appVersion", "publicKey"})) {
    return bad_request("the registration is not the record expected");
  }
  const std::string platform = d["platform"];
  if ((platform != "linux" && platform != "macos" && platform != "windows") || !is_hex64(d["publicKey"])) {
    return bad_request("the device's platform or key is not valid");
  }
  // A computer can register only itself: the id in the body must equal the device header.
  if (d["id"] != c.device_id) return bad_request("the device registered is not the one asking");
  FakeAccount& account = *c.account;
  const int64_t now = s.now();
  // created_at is set only on the first registration. Re-registering keeps it but replaces the
  // terms version and the device's details.
  if (!account.registered) account.created_at = now;
  account.registered = true;
  account.terms_version = doc["termsVersion"];
  // operator[] creates an empty entry for a new id. An entry that is new or belongs to another
  // account is reset to a fresh device with first_seen set to now, so the id moves to the
  // registering account.
  FakeDevice& device = s.devices[c.device_id];
  if (device.account_id != account.id) device = FakeDevice{c.device_id, account.id, "", "", "", "", now, now, false, 0};
  device.name = d["name"];
  device.platform = platform;
  device.app_version = d["appVersion"];
  device.public_key = d["publicKey"];
  device.last_seen = now;
  return json_answer(200, me(s, account, c.device_id));
}

ServerAnswer delete_account(State& s, const Caller& c) {
  // Only the account's registration and data are cleared; the account entry stays. Its tokens
  // therefore still authorise, and the next call gets 403 not_registered.
  FakeAccount& account = *c.account;
  std::erase_if(s.devices, [&](const auto& entry) { return entry.second.account_id == account.id; });
  account.registered = false;
  account.dek_id.reset();
  account.vault_copy.reset();
  account.sealed.clear();
  account.records.clear();
  // Its computers' event streams end with it.
  for (auto& stream : s.streams) {
    if (stream->account_id == account.id) stream->ended = true;
  }
  // Wakes the stream loops waiting on the condition variable so they see ended and finish.
  s.changed.notify_all();
  return json_answer(200, {{"deleted", true}});
}

ServerAnswer rename_device(State& s, const Caller& c, const ServerRequest& r) {
  auto body = read_body(r, {"name"});
  if (auto* refused = std::get_if<ServerAnswer>(&body)) return *refused;
  Json& doc = std::get<Json>(body);
  if (!doc["name"].is_string()) return bad_request("the name is not a text");
  // authorise has already confirmed the device exists, so operator[] does not create an entry
  // here.
  s.devices[c.device_id].name = doc["name"];
  return json_answer(200, devices_of(s, *c.account, c.device_id));
}

ServerAnswer ask_pairing(State& s, const Caller& c, const ServerRequest& r) {
  // An empty member list means the body must be exactly {}.
  auto body = read_body(r, {});
  if (auto* refused = std::get_if<ServerAnswer>(&body)) return *refused;
  FakeDevice& device = s.devices[c.device_id];
  device.pairing = true;
  device.requested_at = s.now();
  s.queue_event(c.account->id, "pairing", c.device_id);
  return json_answer(200, Json::object());
}

ServerAnswer pending(State& s, const Caller& c) {
  Json list = Json::array();
  for (const auto& [id, d] : s.devices) {
    // Lists only this account's devices that have a pairing request pending.
    if (d.account_id != c.account->id || !d.pairing) continue;
    list.push_back({{"id", d.id},
                    {"name", d.name},
                    {"platform", d.platform},
                    {"publicKey", d.public_key},
                    {"requestedAt", d.requested_at}});
  }
  return json_answer(200, list);
}

ServerAnswer dek_changed() {
  return error_answer(409, std::string(codes::kDekChanged), "the account's data key is another one");
}

// PUT, DELETE …/<id>/pairing and DELETE …/<id> for a device of the account.
ServerAnswer device_request(State& s, const Caller& c, const ServerRequest& r, const std::string& id,
                            std::string_view rest) {
  auto device = s.devices.find(id);
  // A device on another account gets the same 404 as a missing one.
  if (device == s.devices.end() || device->second.account_id != c.account->id) {
    return error_answer(404, "unknown_device", "no such computer on the account");
  }
  FakeAccount& account = *c.account;
  if (r.method == "DELETE" && rest.empty()) {
    // The device's sealed copy is removed together with the device.
    account.sealed.erase(id);
    s.devices.erase(device);
    return json_answer(200, Json::object());
  }
  if (r.method == "DELETE" && rest == paths::kPairingSuffix) {
    device->second.pairing = false;
    return json_answer(200, Json::object());
  }
  if (r.method == "PUT" && rest == paths::kSealedDekSuffix) {
    auto body = read_body(r, {"dekId", "sealed"});
    if (auto* refused = std::get_if<ServerAnswer>(&body)) return *refused;
    Json& doc = std::get<Json>(body);
    if (!all_strings(doc, {"dekId", "sealed"})) return bad_request("the sealed copy is not the record expected");
    // The sealed copy must be for the data key in force.
    if (doc["dekId"] != account.dek_id.value_or("")) return dek_changed();
    account.sealed[id] = doc["sealed"];
    // The paired event is queued only when a request was pending, and storing the copy also clears
    // that request.
    if (device->second.pairing) {
      device->second.pairing = false;
      s.queue_event(account.id, "paired", id);
    }
    return json_answer(200, Json::object());
  }
  return error_answer(404, "not_found");
}

ServerAnswer put_vault_copy(State& s, const Caller& c, const ServerRequest& r) {
  auto body = read_body(r, {"dekId", "kid", "wrapped"});
  if (auto* refused = std::get_if<ServerAnswer>(&body)) return *refused;
  Json& doc = std::get<Json>(body);
  if (!all_strings(doc, {"dekId", "kid", "wrapped"})) return bad_request("the vault copy is not the record expected");
  // Same key check as sealed copies. A stored vault copy replaces the previous one and is cleared
  // again by the next start_sync.
  if (doc["dekId"] != c.account->dek_id.value_or("")) return dek_changed();
  c.account->vault_copy = {doc["kid"], doc["wrapped"]};
  (void)s;
  return json_answer(200, Json::object());
}

ServerAnswer sync_state(State& s, const Caller& c) {
  const FakeAccount& a = *c.account;
  auto sealed = a.sealed.find(c.device_id);
  Json vault = a.vault_copy ? Json{{"kid", a.vault_copy->first}, {"wrapped", a.vault_copy->second}} : Json(nullptr);
  return json_answer(200, {{"dekId", a.dek_id ? Json(*a.dek_id) : Json(nullptr)},
                           {"latest", a.latest},
                           {"sealed", sealed != a.sealed.end() ? Json(sealed->second) : Json(nullptr)},
                           {"vault", vault},
                           {"pairing", s.devices[c.device_id].pairing}});
}

ServerAnswer start_sync(State& s, const Caller& c, const ServerRequest& r) {
  auto body = read_body(r, {"dekId", "previous"});
  if (auto* refused = std::get_if<ServerAnswer>(&body)) return *refused;
  Json& doc = std::get<Json>(body);
  if (!doc["dekId"].is_string() || !(doc["previous"].is_string() || doc["previous"].is_null())) {
    return bad_request("the start is not the record expected");
  }
  FakeAccount& a = *c.account;
  std::optional<std::string> previous;
  // previous is left empty when null. It then matches only when the account has no key, which is
  // why a second start with null answers 409.
  if (doc["previous"].is_string()) previous = doc["previous"];
  // Only the computer that knows the key in force may replace it.
  if (previous != a.dek_id) return dek_changed();
  a.dek_id = doc["dekId"];
  // A new key invalidates every device's sealed copy and the vault copy; stored records are kept.
  a.sealed.clear();
  a.vault_copy.reset();
  s.queue_event(a.id, "key", c.device_id);
  return json_answer(200, {{"dekId", *a.dek_id}});
}

ServerAnswer changes(State& s, const Caller& c, const ServerRequest& r) {
  auto query = parse_pairs(r.query);
  int64_t since = 0;
  if (!query || query->size() != 1 || !query->contains("since")) return bad_request("changes need since=<cursor>");
  const std::string& text = query->at("since");
  // from_chars must consume the whole text, so values such as x or 2x are refused.
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), since);
  if (err != std::errc() || end != text.data() + text.size()) return bad_request("the cursor is not a number");
  const FakeAccount& a = *c.account;
  Json records = Json::array();
  std::optional<int64_t> next;
  // push appends records, and a re-pushed id moves to the end with a new seq, so seqs rise along
  // the list.
  for (const FakeRecord& record : a.records) {
    if (record.seq <= since) continue;
    // The page counts as full only when one more qualifying record exists, so next is set only
    // when more remain. For example, with page size 2, since=0 stops at seq 3 with next 2, and a
    // last page that is exactly full has next null.
    if (records.size() == s.page_size) {
      next = records.back()["seq"].get<int64_t>();
      break;
    }
    records.push_back({{"id", record.id},
                       {"deviceId", record.device_id},
                       {"seq", record.seq},
                       {"dekId", record.dek_id},
                       {"ciphertext", record.ciphertext}});
  }
  return json_answer(200, {{"records", records}, {"latest", a.latest}, {"next", next ? Json(*next) : Json(nullptr)}});
}

ServerAnswer push(State& s, const Caller& c, const ServerRequest& r) {
  auto body = read_body(r, {"dekId", "records"});
  if (auto* refused = std::get_if<ServerAnswer>(&body)) return *refused;
  Json& doc = std::get<Json>(body);
  if (!doc["dekId"].is_string() || !doc["records"].is_array()) return bad_request("the push is not the record expected");
  // Every record is validated before any is stored, so a single bad record stores none.
  for (const Json& record : doc["records"]) {
    if (!record.is_object() || record.size() != 2 || !record.contains("id") || !record.contains("ciphertext") ||
        !all_strings(record, {"id", "ciphertext"})) {
      return bad_request("a pushed record is not the record expected");
    }
  }
  FakeAccount& a = *c.account;
  if (doc["dekId"] != a.dek_id.value_or("")) return dek_changed();
  Json seqs = Json::array();
  for (const Json& record : doc["records"]) {
    const std::string id = record["id"];
    // A re-pushed id replaces the old record instead of duplicating it, and the new copy takes the
    // next seq.
    std::erase_if(a.records, [&](const FakeRecord& kept) { return kept.id == id; });
    a.records.push_back({id, c.device_id, *a.dek_id, record["ciphertext"], ++a.latest});
    seqs.push_back(a.latest);
  }
  // A changed event is queued even when the push had no records.
  s.queue_event(a.id, "changed", c.device_id);
  return json_answer(200, {{"seqs", seqs}, {"latest", a.latest}});
}

ServerAnswer events(State& s, const Caller& c) {
  // Devices listed in refused_streams get a 503 instead of a stream.
  if (s.refused_streams.contains(c.device_id)) return error_answer(503, "unavailable");
  auto stream = std::make_shared<FakeStream>();
  stream->account_id = c.account->id;
  s.streams.push_back(stream);
  ++s.streams_begun;
  State* state = &s;
  ServerAnswer answer;
  answer.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-store"}};
  // This body runs after the handler returns and the service lock is released. It re-locks the
  // state and shares the stream record with s.streams, which lets delete_account mark it ended.
  answer.stream = [state, stream](StreamWriter& out) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      // Wakes on a notify or every 100 ms to recheck, so a server stop is noticed even without a
      // notify.
      state->changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return stream->ended || !stream->events.empty() || state->server->stopping();
      });
      // Events queued before the stream was ended still go out.
      if (!stream->events.empty()) {
        std::string data;
        for (const auto& e : stream->events) data += e;
        stream->events.clear();
        // The lock is released during the write, so a slow client does not hold up other requests.
        lock.unlock();
        bool written = out.write(data);
        lock.lock();
        // A failed write means the client went away, and the loop ends.
        if (!written) break;
      } else if (stream->ended || state->server->stopping()) {
        break;
      }
    }
    // Marks the stream ended and removes it from the shared list, so it no longer counts as open.
    stream->ended = true;
    state->streams.remove(stream);
  };
  return answer;
}

}  // namespace

ServerAnswer service_answer(State& s, const ServerRequest& r) {
  const std::string& path = r.path;
  if (r.method == "GET" && path == paths::kCapabilities) return capabilities(s);

  // Every route after capabilities runs under this lock, which authorise and every handler rely
  // on.
  std::lock_guard lock(s.mutex);
  // Registration is the only route authorised without requiring a registered account and a known
  // device.
  const bool registering = r.method == "POST" && path == paths::kRegister;
  auto who = authorise(s, r, !registering);
  if (auto* refused = std::get_if<ServerAnswer>(&who)) return *refused;
  const Caller& c = std::get<Caller>(who);

  if (registering) return register_device(s, c, r);
  if (r.method == "GET" && path == paths::kMe) return json_answer(200, me(s, *c.account, c.device_id));
  if (r.method == "DELETE" && path == paths::kAccount) return delete_account(s, c);
  if (r.method == "PUT" && path == paths::kVaultDek) return put_vault_copy(s, c, r);
  if (r.method == "PATCH" && path == paths::kThisDevice) return rename_device(s, c, r);
  if (r.method == "GET" && path == paths::kPending) return pending(s, c);
  if (r.method == "POST" && path == paths::kAskPairing) return ask_pairing(s, c, r);
  if (r.method == "GET" && path == paths::kSyncState) return sync_state(s, c);
  if (r.method == "POST" && path == paths::kSyncStart) return start_sync(s, c, r);
  if (r.method == "GET" && path == paths::kSyncChanges) return changes(s, c, r);
  if (r.method == "POST" && path == paths::kSyncPush) return push(s, c, r);
  if (r.method == "GET" && path == paths::kSyncEvents) return events(s, c);

  // Splits a path such as /v1/devices/d2/sealed-dek into the percent-decoded id d2 and the rest
  // /sealed-dek. The rest keeps its leading slash so it can be compared with the suffix constants,
  // and with no further slash the rest is empty.
  const std::string devices = std::string(paths::kDevices) + "/";
  if (path.starts_with(devices)) {
    std::string_view rest = std::string_view(path).substr(devices.size());
    size_t slash = rest.find('/');
    std::string id = percent_decode(rest.substr(0, slash), false);
    return device_request(s, c, r, id, slash == std::string_view::npos ? "" : rest.substr(slash));
  }
  return error_answer(404, "not_found");
}

}  // namespace morvel::cloud::testing
