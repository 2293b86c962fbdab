/*
 * Checks request_intent against a table of texts heard after a wake phrase and the outcome each
 * must give.
 */
#include "wake/intent.h"

#include <gtest/gtest.h>

namespace morvel::wake {
namespace {

// Turns the variant into one comparable string, so expected and actual outcomes show side by side
// on failure; a request carries its joined words after "request: ".
std::string outcome(std::string_view text) {
  const Intent intent = request_intent(text);
  if (std::holds_alternative<NoRequest>(intent)) return "no request";
  if (std::holds_alternative<NotForMorvel>(intent)) return "not for morvel";
  return "request: " + std::get<std::string>(intent);
}

// Each row's comment names the rule that decides it, and the failing text is streamed into the
// message.
TEST(RequestIntentTest, Table) {
  for (auto [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"k show me the beach", "request: show me the beach"},          // a lone letter is dropped
           {"i want the beach photos", "request: i want the beach photos"},  // "i" stays; a photo word
           {"show hey me", "request: show hey me"},                        // only leading leftovers go
           {"could you please find the dog", "request: could you please find the dog"},
           {"last summer", "request: last summer"},                        // a time word
           {"what a lovely day", "not for morvel"},
           {"um", "no request"},
           {"stop it", "request: stop it"},                                // a stop phrase
           {"", "no request"},
           {"hey morvel tee why show the red car", "request: show the red car"},
           {"uh that's enough", "request: uh that's enough"},
           {"'Open' the settings!", "request: open the settings"},
           {"the red one", "request: the red one"},                        // a colour
           {"tell me a story about dragons", "not for morvel"},
           {"we went there in 2019", "request: we went there in 2019"},     // a year
           {"we went there 1850", "not for morvel"},
           {"thank you", "no request"},
       })
    EXPECT_EQ(outcome(text), expected) << text;
}

}  // namespace
}  // namespace morvel::wake
