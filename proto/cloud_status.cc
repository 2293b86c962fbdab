// The account and sync records that every account and sync method answers
// with and that the "account" and "sync" events carry.
#include "proto/results.h"

namespace morvel::proto {
namespace {

// An absent value becomes JSON null rather than a missing key, so every record carries the same
// keys.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::string_view account_state_name(cloud::AccountState state) {
  // Names are indexed by the enumerator's underlying value, so each table here must list its names
  // in the enumerators' order.
  static constexpr std::string_view kNames[] = {"signedOut", "signingIn", "needsTerms", "signedIn"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view problem_name(cloud::AccountProblem problem) {
  static constexpr std::string_view kNames[] = {"unreachable",   "updateRequired",     "signInTimedOut",
                                                "signInRefused", "signedOutElsewhere", "termsChanged",
                                                "failed"};
  return kNames[static_cast<std::size_t>(problem)];
}

std::string_view sync_state_name(cloud::SyncViewState state) {
  static constexpr std::string_view kNames[] = {"off",      "notIncluded", "waiting", "syncing",
                                                "upToDate", "offline",     "failed"};
  return kNames[static_cast<std::size_t>(state)];
}

}  // namespace

// Unlike the helpers above it, this lookup has external linkage.
std::string_view platform_name(cloud::Platform platform) {
  static constexpr std::string_view kNames[] = {"linux", "macos", "windows"};
  return kNames[static_cast<std::size_t>(platform)];
}

// The devices keep their given order. The optional texts and the problem are null when absent, and
// the problem is its name when present.
Json account_status_json(const cloud::AccountStatus& s) {
  Json devices = Json::array();
  for (const cloud::DeviceOut& d : s.devices) {
    devices.push_back(Json{{"id", d.id},
                           {"name", d.name},
                           {"platform", platform_name(d.platform)},
                           {"appVersion", d.app_version},
                           {"firstSeen", d.first_seen},
                           {"lastSeen", d.last_seen},
                           {"paired", d.paired},
                           {"current", d.current}});
  }
  // Json is nlohmann::json, whose objects keep their keys sorted, so the order of these
  // assignments does not shape the output.
  Json out = Json::object();
  out["state"] = account_state_name(s.state);
  out["server"] = s.server;
  out["email"] = optional_text(s.email);
  out["thisDevice"] = optional_text(s.this_device);
  out["devices"] = std::move(devices);
  out["termsVersion"] = optional_text(s.terms_version);
  out["cloudDataDeleted"] = s.cloud_data_deleted;
  out["signInUrl"] = optional_text(s.sign_in_url);
  out["busy"] = s.busy;
  out["problem"] = s.problem ? Json(problem_name(*s.problem)) : Json(nullptr);
  return out;
}

// Pending entries keep their order and carry the same platform names as devices; code and
// lastSynced are null when absent.
Json sync_status_json(const cloud::SyncView& v) {
  Json pending = Json::array();
  for (const cloud::PendingEntry& p : v.pending) {
    pending.push_back(Json{{"id", p.id},
                           {"name", p.name},
                           {"platform", platform_name(p.platform)},
                           {"code", p.code}});
  }
  Json out = Json::object();
  out["state"] = sync_state_name(v.state);
  out["code"] = optional_text(v.code);
  out["pending"] = std::move(pending);
  out["lastSynced"] = v.last_synced ? Json(*v.last_synced) : Json(nullptr);
  out["unreadable"] = v.unreadable;
  return out;
}

}  // namespace morvel::proto
