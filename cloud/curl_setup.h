// What every libcurl transfer of the cloud code sets the same way: the
// header list it owns, and the trust, protocol, proxy and redirect rules of
// cloud/http.h. Shared by the request client and the event stream, which
// drives a connection of its own with other limits.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "cloud/http.h"

namespace morvel::cloud {

struct CurlHeadersFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlHeadersFree>;

// Appends one "name: value" line; false when out of memory.
bool append_header(CurlHeaders& headers, const std::string& line);

// URL, user agent "morvel/<version>", HTTP(S) only, no redirects, no proxy
// for loopback traffic, certificate checks (against the options' CA file
// when it names one), no signals. Limits and callbacks are the caller's.
void set_transfer_rules(CURL* handle, const std::string& url, const std::string& user_agent,
                        const HttpOptions& options);

}  // namespace morvel::cloud
