#include "agent/log/scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "db/sqlite.h"

namespace morvel::agent {
namespace {

const std::optional<std::string> kHome = "/Users/me";

struct Case {
  std::string in, out;
};

void expect_cases(const std::vector<Case>& cases, const NamesMatcher* names = nullptr) {
  for (const Case& c : cases) EXPECT_EQ(apply_scrub_patterns(c.in, kHome, names), c.out) << "input: " << c.in;
}

TEST(Scrub, SecretsAndTokens) {
  expect_cases({
      {"key sk-abcdEFGH1234 used", "key [REDACTED_KEY] used"},
      {"sk-abcdEFGH1234", "[REDACTED_KEY]"},
      {"mask-abcdEFGH1234", "mask-abcdEFGH1234"},  // a letter before the prefix
      {"(xai-0123456789abcdefXYZ)", "([REDACTED_KEY])"},
      {"xai-short", "xai-short"},
      {"k=AIza" + std::string(35, 'Q') + " x", "k=[REDACTED_KEY] x"},
      {"AIza" + std::string(36, 'Q'), "AIza" + std::string(36, 'Q')},  // exactly 35, then a boundary
      {"header Bearer abc.DEF-123_xyz", "header Bearer [REDACTED]"},
      // The header's name is itself a secret name, so the word goes too.
      {"Authorization: Bearer abc.DEF-123_xyz", "Authorization: [REDACTED] [REDACTED]"},
      {"bearer   tokentoken", "bearer [REDACTED]"},
      {"Bearer short", "Bearer short"},
      {"ghp_ABCDEFGH12345678 x", "[REDACTED_KEY] x"},
      {"github_pat_11ABCDEFG_hijklmnop", "[REDACTED_KEY]"},
      {"glpat-abcdefgh_123", "[REDACTED_KEY]"},
      {"id AKIAABCDEFGHIJKLMNOP.", "id [REDACTED_KEY]."},
      {"jwt eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl end", "jwt [REDACTED_JWT] end"},
      {"a -----BEGIN PRIVATE KEY-----\nMIIE\nabc\n-----END PRIVATE KEY----- b", "a [REDACTED_PRIVATE_KEY] b"},
      {"-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----", "[REDACTED_PRIVATE_KEY]"},
      {"-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----", "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----"},
      {"password=hunterxy", "password=[REDACTED]"},
      {"API_KEY: \"abcd1234\"", "API_KEY: \"[REDACTED]\""},
      {"token: \"abc\"", "token: \"abc\""},  // fewer than 4 characters
      {"client_secret='s3cr3t!'", "client_secret='[REDACTED]'"},
      {"author=Jane", "author=[REDACTED]"},  // "auth" starts the name word
      // A password in a URL goes with the host, as an e-mail-shaped text.
      {"fetch https://anna:s3cretpw@example.com/x", "fetch https://anna:[email]/x"},
  });
}

TEST(Scrub, EmailAndPhone) {
  expect_cases({
      {"mail jane.doe+x@mail.example.co.uk now", "mail [email] now"},
      {"a@b", "a@b"},
      {"call +1 (555) 123-4567 today", "call [phone] today"},
      {"call +447911123456", "call [phone]"},
      {"(020) 7946 0958", "[phone]"},
      {"version +12 build", "version +12 build"},
  });
}

TEST(Scrub, IpAddresses) {
  expect_cases({
      {"connecting to 192.168.1.20:8080.", "connecting to [ip]:8080."},
      {"version 1.2.3", "version 1.2.3"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"300.1.1.1", "300.1.1.1"},
      {"host 10.0.0.1.", "host [ip]."},
      {"010.000.00.1", "[ip]"},
      {"fe80::1%en0", "[ip]%en0"},
      {"at 12:30:45", "at 12:30:45"},
      {"ab:cd:ef", "[ip]"},
      {"x1::2", "x1::2"},
      {"::1 and 2001:db8::ff00:42:8329", "[ip] and [ip]"},
      {"a:::b", "a:::b"},
      {"12345:1:2", "12345:1:2"},
      {":ab:cd", ":ab:cd"},
      {"ab:cd:", "ab:cd:"},
      {"[::1]:443", "[[ip]]:443"},
      {"peer [2001:db8::8a2e:370:7334]:443", "peer [[ip]]:443"},
      {"FE80::1%25en0", "[ip]%25en0"},
  });
}

TEST(Scrub, Coordinates) {
  expect_cases({
      {"at 51.5074, -0.1278 now", "at [location] now"},
      {"lat=51.5 lon: -0.12,", "lat=[location] lon: [location],"},
      {"{\"latitude\": 48.85}", "{\"latitude\": [location]}"},
      {"Latitude=1", "Latitude=[location]"},
      {"flat=3", "flat=3"},
      {"pi 3.14159", "pi 3.14159"},
  });
}

TEST(Scrub, Paths) {
  expect_cases({
      {"/Users/me/Pictures/IMG_1234.jpg", "~/Pictures/caf88bc2.jpg"},
      {"home /Users/me", "home ~"},
      {"/Users/mel/x.txt", "~/x.txt"},
      {"(/Users/me/models/clip.onnx)", "(~/models/clip.onnx)"},
      {"path=\"/Users/me/My Photos/photo one.jpg\" ok", "path=\"~/My Photos/2f3f76ae.jpg\" ok"},
      {"open /Users/me/My Photos/photo one.jpg", "open ~/My Photos/photo one.jpg"},
      {"/tmp/.hidden /tmp/README", "/tmp/.hidden /tmp/README"},
      {"/tmp/report.JSON", "/tmp/d64de778.JSON"},
      {"/tmp/report.json", "/tmp/report.json"},
      {"/home/bob", "~"},
      {"/home/bob/a/x.png, next", "~/a/3910c650.png, next"},
      {"~/a.b.c:", "~/845e3044.c:"},
      {"ratio 3/4 and a/x.png", "ratio 3/4 and a/x.png"},  // not after a space or start
      {"'/Users/me/it\\'s/x.png' ok", "'~/it\\'s/3910c650.png' ok"},
      {"\"/tmp/unclosed x.png", "\"/tmp/7fbca1f4.png"},
      {"/Users/me2/x.png", "~/3910c650.png"},
      // Quoted field values keep spaces and non-ASCII names whole.
      {"path=\"/Users/me/Фото/Ёлка 1.jpg\" ok", "path=\"~/Фото/85401c78.jpg\" ok"},
      {"file=\"/Users/me/My Photos/Anna Smith/IMG 1234.HEIC\"", "file=\"~/My Photos/Anna Smith/dd479e7d.HEIC\""},
  });
}

TEST(Scrub, RuleOrderInteractions) {
  expect_cases({
      // The e-mail goes before the path rule sees it.
      {"/Users/me/jane@mail.example.com/x.txt", "~/[email]/x.txt"},
      // A secret value is gone before the IP and path rules run.
      {"token=10.0.0.1", "token=[REDACTED]"},
      // An address inside a path is replaced first; the path keeps its shape.
      {"/srv/10.1.2.3/data.txt", "/srv/[ip]/data.txt"},
  });
}

TEST(Scrub, HomeFromEnvironment) {
  EXPECT_EQ(scrub_home_from("/Users/me///"), "/Users/me");
  EXPECT_EQ(scrub_home_from("/"), std::nullopt);
  EXPECT_EQ(scrub_home_from(""), std::nullopt);
  EXPECT_EQ(scrub_home_from("a/"), std::nullopt);  // one byte is left
  EXPECT_EQ(scrub_home_from("/a"), "/a");
  EXPECT_EQ(scrub_home_from("/h\xff"), std::nullopt);
  EXPECT_EQ(scrub_home_from(nullptr), std::nullopt);
  // Without a home, only other accounts' folders are shortened.
  EXPECT_EQ(apply_scrub_patterns("/opt/me/x.txt /Users/me/x.txt", std::nullopt, nullptr), "/opt/me/x.txt ~/x.txt");
}

TEST(Scrub, LineBeyondTheMatchEffortIsWithheldNotPassed) {
  // The e-mail rule backtracks through every label of this long domain; past
  // the effort bound the rest of the line is withheld, the address with it.
  std::string line = "begin x@";
  while (line.size() < 200'000) line += "a.";
  line += " anna@example.com";
  const std::string out = apply_scrub_patterns(line, kHome, nullptr);
  EXPECT_EQ(out.find("anna"), std::string::npos);
  EXPECT_NE(out.find("[withheld]"), std::string::npos);
}

TEST(Scrub, InvalidUtf8IsReplacedNotPassed) {
  EXPECT_EQ(apply_scrub_patterns("a\xff b", kHome, nullptr), "a\xEF\xBF\xBD b");
}

TEST(ScrubNames, MultiWordNamesAndBoundaries) {
  auto names = build_names_matcher({"Xy", "Xy Zw", "  ", "Xy B.", "Émile", "a+b"});
  ASSERT_TRUE(names);
  EXPECT_FALSE(names_matcher_is_fallback(*names));
  expect_cases({
                   {"Xy Zw", "[person] Zw"},
                   {"xya", "xya"},
                   {"XY", "[person]"},
                   {"Xy B.?", "[person] B.?"},  // "Xy" is listed first and matches first
                   {"met ÉMILE today", "met [person] today"},
                   {"Émiles", "Émiles"},
                   {"a+b=c", "[person]=c"},
               },
               names.get());
  auto only_b = build_names_matcher({"Xy B."});
  EXPECT_EQ(apply_scrub_patterns("Xy B.?", kHome, only_b.get()), "[person]?");
  EXPECT_EQ(build_names_matcher({" ", ""}), nullptr);
}

TEST(ScrubNames, TooManyNamesFallBackToOneByOneWithoutLeaking) {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("Person" + std::to_string(100000 + i));
  names.push_back("Ann Lee");
  std::ranges::sort(names);
  auto matcher = build_names_matcher(names);
  ASSERT_TRUE(matcher);
  EXPECT_TRUE(names_matcher_is_fallback(*matcher));
  EXPECT_EQ(apply_scrub_patterns("ann lee met person100007 and Person119999x", kHome, matcher.get()),
            "[person] met [person] and Person119999x");
}

TEST(ScrubNames, ReadFromIndexSortedAndPublished) {
  testing::TempDir dir;
  auto conn = db::Connection::open(dir.file("i.db"), db::Connection::Mode::ReadWrite);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE face_group (id INTEGER PRIMARY KEY, name TEXT, named_at INTEGER);"
                         "CREATE TABLE photo_face (id INTEGER PRIMARY KEY, group_id INTEGER);"
                         "INSERT INTO face_group VALUES (1, 'Zoe', 1), (2, NULL, NULL), (3, 'Ann Lee', 1), (4, 'Zoe', 1);"
                         "INSERT INTO photo_face (group_id) VALUES (3), (3), (1);"));
  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  refresh_scrub_names(*conn, tx);
  auto line = rx.try_recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, R"({"event":"logNames","data":{"names":["Ann Lee","Zoe"]}})");
  EXPECT_EQ(scrub_text("zoe and ann lee"), "[person] and [person]");

  // A failed read keeps the names and publishes nothing.
  ASSERT_TRUE(conn->exec("DROP TABLE photo_face;"));
  refresh_scrub_names(*conn, tx);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(scrub_text("Zoe"), "[person]");
  set_scrub_names(nullptr);
  EXPECT_EQ(scrub_text("Zoe"), "Zoe");
}

}  // namespace
}  // namespace morvel::agent
