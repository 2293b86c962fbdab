// The log scrubber: every log line and fault report passes through
// `scrub_text` before it is written anywhere, so that no secret, token, private
// key, e-mail address, phone number, IP address, coordinate, home-folder path,
// personal file name or name of a person in the library reaches a log. Replies
// and events to clients are never scrubbed.
//
//   write(scrub_text(line));                       // any thread
//   refresh_scrub_names(conn, send_event);         // after people are renamed
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "proto/output.h"

namespace morvel::agent {

// Matches the names of the library's people; built from a names list.
class NamesMatcher;

// Builds the matcher for a names list (sorted, without duplicates); nothing
// when no name is left after trimming. When one pattern for all names cannot
// be built (too many or too long names), names are matched one by one, so
// that they still never reach a log.
std::shared_ptr<const NamesMatcher> build_names_matcher(const std::vector<std::string>& names);
// Whether the matcher fell back to matching names one by one.
bool names_matcher_is_fallback(const NamesMatcher& matcher);

// Scrubs one text with the home folder read once from HOME and the current
// names. Thread-safe; never fails.
std::string scrub_text(std::string_view text);

// Every rule in order, with an explicit home folder (without trailing "/") and
// names matcher.
std::string apply_scrub_patterns(std::string_view text, const std::optional<std::string>& home,
                                 const NamesMatcher* names);

// The home folder the scrubber uses: HOME without trailing "/", when that
// leaves more than one byte.
std::optional<std::string> scrub_home_from(const char* home_env);

// Replaces the names used by `scrub_text`.
void set_scrub_names(std::shared_ptr<const NamesMatcher> matcher);

// Reads the face groups' names from the index, installs their matcher and
// returns the list (byte order, no duplicates, untrimmed); nothing when they
// could not be read, leaving the current names in place.
std::optional<std::vector<std::string>> scrub_names_pattern(db::Connection& conn);

// Emits "logNames" with {"names": [...]}; a closed channel drops it.
void publish_log_names(const proto::OutputSender& out, const std::vector<std::string>& names);

// `scrub_names_pattern`, then, when the names were read, `publish_log_names`.
void refresh_scrub_names(db::Connection& conn, const proto::OutputSender& out);

}  // namespace morvel::agent
