// Reading the cloud's JSON records member by member, with the system's
// decoding texts ("missing field `access_token`", "invalid type: integer
// `5`, expected a string", "unknown field `x`, expected one of `a`, `b`").
// Outside documents are read leniently (unknown members skipped); the
// service's own records strictly, by calling `only` first.
//
//   MORVEL_TRY(ObjectReader r, ObjectReader::open(json, "struct TokenAnswer"));
//   MORVEL_TRY(std::string token, r.text("access_token"));
//   MORVEL_TRY(std::optional<uint64_t> expires_in, r.optional_u64("expires_in"));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace morvel::cloud {

class ObjectReader {
 public:
  // Fails with "invalid type: <found>, expected <what>" unless `value` is an
  // object. The reader refers to `value`, which must outlive it.
  static Result<ObjectReader> open(const nlohmann::json& value, std::string_view what);

  // Fails with "unknown field `<key>`, expected one of `a`, `b`" for the
  // first member (in key order) not among `known`.
  Result<void> only(std::initializer_list<std::string_view> known) const;

  // Required members fail with "missing field `<key>`"; optional ones give
  // nothing when absent or null.
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<std::optional<int64_t>> optional_i64(std::string_view key) const;
  Result<std::optional<uint64_t>> optional_u64(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // An array of texts, required.
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // Any JSON value, required.
  Result<nlohmann::json> any(std::string_view key) const;

 private:
  explicit ObjectReader(const nlohmann::json& object) : object_(&object) {}
  const nlohmann::json* find(std::string_view key) const;

  const nlohmann::json* object_;
};

// Fails with "invalid type: <found>, expected a sequence" unless `value` is
// an array.
Result<void> check_sequence(const nlohmann::json& value);

}  // namespace morvel::cloud
