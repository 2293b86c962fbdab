/*
 * Turns an account failure into a SyncFailure, and a SyncFailure into the SyncStop a round
 * reports, case by case over the variant's alternatives.
 */
#include "cloud/sync_stop.h"

namespace morvel::cloud {

SyncFailure SyncFailure::from(const AccountFailure& failure) {
  if (failure.is_signed_out()) return {NotSignedIn{}};
  if (const HttpError* http = failure.http()) return {*http};
  return {Message{account_failure_text(failure)}};
}

SyncStop sync_failure_status(const SyncFailure& failure) {
  struct Status {
    SyncStop operator()(const SyncFailure::NotSignedIn&) const { return SyncStop::signed_out(); }
    SyncStop operator()(const HttpError& e) const {
      // Only Unreachable counts as offline and keeps the transport's own reason; every other
      // HttpError becomes failed with its whole rendered text.
      if (const auto* unreachable = std::get_if<HttpError::Unreachable>(&e.value)) {
        return SyncStop::offline(unreachable->text);
      }
      return SyncStop::failed(http_error_text(e));
    }
    SyncStop operator()(const SyncFailure::Message& m) const { return SyncStop::failed(m.text); }
  };
  return std::visit(Status{}, failure.value);
}

}  // namespace morvel::cloud
