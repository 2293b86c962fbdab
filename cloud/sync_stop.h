// How a step of sync ends when sync cannot go on: the outcome every part of
// a sync round gives (the data key, pairing, the pass, a command), and how
// a failed request or account operation becomes one.
//
//   SyncResult<void> got = acquire_data_key(ctx);
//   if (!got && got.error().kind == SyncStop::Kind::Offline) ... the reason is got.error().text
//   SyncStop stop = sync_failure_status(SyncFailure{HttpError{HttpError::Unreachable{"refused"}}});
//
// Plain values; nothing here keeps state or takes a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "cloud/failure.h"
#include "cloud/http_error.h"

namespace morvel::cloud {

struct SyncStop {
  enum class Kind : uint8_t { SignedOut, WaitingForPairing, Offline, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // Offline: the reason; Failed: the error's text

  static SyncStop signed_out() { return {Kind::SignedOut, {}}; }
  static SyncStop waiting_for_pairing() { return {Kind::WaitingForPairing, {}}; }
  static SyncStop offline(std::string reason) { return {Kind::Offline, std::move(reason)}; }
  static SyncStop failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const SyncStop&) const = default;
};

// Nothing (go on), or why sync cannot go on.
template <typename T = void>
using SyncResult = std::expected<T, SyncStop>;

inline std::unexpected<SyncStop> stopped(SyncStop stop) { return std::unexpected(std::move(stop)); }

// A sync request or step that failed, before it becomes a SyncStop.
struct SyncFailure {
  // No session is kept, or the 401 rule said this computer is signed out.
  struct NotSignedIn {
    bool operator==(const NotSignedIn&) const = default;
  };
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };

  std::variant<NotSignedIn, HttpError, Message> value;

  bool operator==(const SyncFailure&) const = default;

  // SignedOut is NotSignedIn; an HttpError, on its own or inside an
  // AccountError, stays one; any other AccountError is its text.
  static SyncFailure from(const AccountFailure& failure);
};

// NotSignedIn: signedOut. Unreachable: offline with its own reason. Any
// other HttpError: failed with its text. A message: failed with it.
SyncStop sync_failure_status(const SyncFailure& failure);

}  // namespace morvel::cloud
