// The error codes of the cloud service's refusals that the cloud code acts
// on, shared with the loopback fake the tests run against so the two cannot
// drift apart. Any other code is an ordinary refusal.
#pragma once

#include <string_view>

namespace morvel::cloud::codes {

// 401: the access token is not taken; refresh it and try once more.
inline constexpr std::string_view kInvalidToken = "invalid_token";
// 401: the account does not know this computer.
inline constexpr std::string_view kDeviceUnknown = "device_unknown";
// 403: the account has not accepted the terms (it does not exist yet).
inline constexpr std::string_view kNotRegistered = "not_registered";
// 403: the account was deleted.
inline constexpr std::string_view kAccountDeleted = "account_deleted";
// Any status: the terms changed and must be accepted again.
inline constexpr std::string_view kTermsChanged = "terms_changed";
// 409: the account's data key is another one than the request names.
inline constexpr std::string_view kDekChanged = "dek_changed";

}  // namespace morvel::cloud::codes
