/*
 * Tests fetch_models against a loopback HTTPS server whose files a test catalogue describes. The
 * Fetch fixture begins each download as a request would and runs it on the test thread. It then
 * checks that the group left the set and returns the captured models events. Cases cover progress,
 * skipping present files, each way a file can fail, a server that never finishes TLS, and which
 * groups start listening.
 */
#include "agent/index/model_fetch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "agent/testing/https_files.h"
#include "agent/testing/log_capture.h"
#include "agent/testing/model_install.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::HttpsFiles;
using testing::LogCapture;
using testing::TestCatalogue;
using testing::write_file;

// A group's fetch against a loopback HTTPS server whose files the catalogue
// describes.
class Fetch : public ::testing::Test {
 protected:
  Fetch() { fs::create_directories(models_); }

  // Serves `bytes` as the catalogue file `name` and describes them.
  void serve(std::string_view name, const std::string& bytes) {
    // The catalogue entry is taken from the file as written, so size and digest match unless a
    // case replaces the served file afterwards.
    catalogue_.describe(name, write_file(server_.root() / std::string(name), bytes));
  }
  // Any content will do here: a present file is skipped whatever it holds, as the first test
  // checks.
  void put(std::string_view name) { write_file(models_ / std::string(name), "present"); }

  // Runs the fetch of `group` to its end, on this thread, as a begun download.
  std::vector<proto::Json> fetch(const std::string& group) {
    // Begun here the way the request does, because fetch_models ends the download itself and the
    // check below expects the group gone.
    EXPECT_TRUE(begin_model_download(*downloads_, group));
    ModelFetch job{models_, group, downloads_, channels_.out(), channels_.wake_sender()};
    job.catalogue = &catalogue_.get();
    job.limits = limits_;
    job.listen_after_models = [this](bool force) { listened_.push_back(force); };
    fetch_models(job);
    EXPECT_FALSE(is_downloading(*downloads_, group)) << "out of the set on every path";
    return channels_.models_events();
  }
  std::vector<std::string> part_files() const {
    std::vector<std::string> parts = morvel::testing::file_names(models_);
    std::erase_if(parts, [](const std::string& n) { return !n.ends_with(".part"); });
    return parts;
  }

  HttpsFiles server_;
  TestCatalogue catalogue_{server_.origin()};
  morvel::testing::TempDir dir_;
  fs::path models_ = dir_.path() / "models";
  // Trusts the server's own authority. One case clears ca_file to fall back on the system's
  // authorities, which do not vouch for this server.
  FetchLimits limits_{.connect = std::chrono::seconds(20), .ca_file = server_.ca_file()};
  std::shared_ptr<DownloadSet> downloads_ = std::make_shared<DownloadSet>();
  testing::ModelChannels channels_;
  std::vector<bool> listened_;
};

// The models event expected for the faces group; error stays JSON null while nothing has failed.
proto::Json event(std::string_view state, uint64_t received, uint64_t total, proto::Json error = nullptr) {
  return {{"bundle", "faces"}, {"state", state}, {"received", received}, {"total", total}, {"error", error}};
}

TEST_F(Fetch, FetchesTheMissingFileOfAGroupWithProgress) {
  // The face embedder at its catalogue size; the detector is in place.
  constexpr uint64_t kEmbedder = 93'959'206;
  const fs::path served = server_.root() / "facenet-vggface2.onnx";
  // An empty file resized to exactly the catalogue size, so a large body is served without its
  // bytes being written one by one.
  std::ofstream(served).close();
  fs::resize_file(served, kEmbedder);
  catalogue_.describe("facenet-vggface2.onnx", served);
  put("yunet-2023mar.onnx");

  LogCapture log;
  const std::vector<proto::Json> events = fetch("faces");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), event("fetching", 0, kEmbedder));
  EXPECT_EQ(events[events.size() - 2], event("fetching", kEmbedder, kEmbedder)) << "after the file";
  EXPECT_EQ(events.back(), event("done", kEmbedder, kEmbedder));
  uint64_t last = 0;
  for (const proto::Json& e : events) {
    EXPECT_GE(e["received"].get<uint64_t>(), last) << "progress only grows";
    last = e["received"].get<uint64_t>();
  }
  EXPECT_EQ(fs::file_size(models_ / "facenet-vggface2.onnx"), kEmbedder);
  EXPECT_TRUE(part_files().empty());
  EXPECT_EQ(channels_.wakes(), 1u);
  EXPECT_TRUE(listened_.empty()) << "faces start no listening";
  EXPECT_EQ(log.with_message("fetching model").size(), 1u) << "the present file is skipped";
  EXPECT_EQ(log.with_message("models ready").size(), 1u);
  EXPECT_EQ(log.with_message("model fetched")[0].field("path"), (models_ / "facenet-vggface2.onnx").string());
}

TEST_F(Fetch, AFailedFileEndsTheGroupAndKeepsWhatArrived) {
  // The text group: the detector arrives, the recogniser fails, the key list
  // is never tried.
  const std::string detector(40'000, 'd'), recogniser(30'000, 'r');
  serve("ppocr-v4-detect.onnx", detector);
  serve("ppocr-v4-recognise.onnx", recogniser);
  serve("ppocr-keys-v1.txt", "keys");
  // 70,004 bytes: the group's three files, none of them present at the start of a case.
  const uint64_t total = detector.size() + recogniser.size() + 4;
  const std::string recognise_part = "ppocr-v4-recognise.onnx";
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;  // the start of the failed event's error
  };
  // Each case breaks the recogniser, or in the certificate case the very first file, in one way.
  // The error is matched only as a prefix wherever the rest varies.
  const std::vector<Case> cases = {
      {"ten bytes short",
       [&] { write_file(server_.root() / recognise_part, recogniser.substr(10)); },
       recognise_part + " is 29990 bytes, expected 30000"},
      {"too long, stopped early",
       [&] { catalogue_.serve_at(recognise_part, "/endless/" + recognise_part); },
       recognise_part + " is "},
      {"a wrong digest",
       [&] { write_file(server_.root() / recognise_part, std::string(30'000, 'R')); },
       recognise_part + " hashed to "},
      {"not found", [&] { fs::remove(server_.root() / recognise_part); },
       "fetching " + recognise_part + ": The requested URL returned error: 404"},
      {"a redirect to plain HTTP",
       [&] { catalogue_.serve_at(recognise_part, "/redirect-http/" + recognise_part); }, "fetching " + recognise_part},
      {"a certificate nobody vouches for", [&] { limits_.ca_file.clear(); }, "fetching ppocr-v4-detect.onnx"},
      {"a stalled body",
       [&] {
         // The stall follows a good status, so download reports the error as "reading" once the
         // body stays slow for 2 seconds.
         limits_.low_speed_time = std::chrono::seconds(2);
         catalogue_.serve_at(recognise_part, "/stall/" + recognise_part);
       },
       "reading " + recognise_part + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty models folder, with the recogniser served correctly at its
    // usual path, and then breaks one thing.
    fs::remove_all(models_);
    fs::create_directories(models_);
    write_file(server_.root() / recognise_part, recogniser);
    catalogue_.serve_at(recognise_part, "/" + recognise_part);
    limits_ = {.connect = std::chrono::seconds(20), .ca_file = server_.ca_file()};
    c.arrange();
    LogCapture log;
    const std::vector<proto::Json> events = fetch("text");
    ASSERT_FALSE(events.empty());
    const proto::Json& failed = events.back();
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with(c.error)) << failed["error"];
    const bool detector_arrived = fs::exists(models_ / "ppocr-v4-detect.onnx");
    // 0 where the detector failed too, as with the untrusted certificate; otherwise its 40,000
    // bytes.
    EXPECT_EQ(failed["received"], detector_arrived ? detector.size() : 0u) << "the files finished before it";
    EXPECT_EQ(failed["total"], total);
    EXPECT_FALSE(fs::exists(models_ / recognise_part));
    EXPECT_FALSE(fs::exists(models_ / "ppocr-keys-v1.txt")) << "the rest is not tried";
    EXPECT_TRUE(part_files().empty()) << "deleted on every failure";
    // No wake on failure: the indexer is told to look again only once the group is complete.
    EXPECT_EQ(channels_.wakes(), 0u);
    const auto logged = log.with_message("a model would not download");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("model"), detector_arrived ? recognise_part : "ppocr-v4-detect.onnx");
  }
  // Once the server is put right, only the missing files are fetched.
  fs::remove_all(models_);
  fs::create_directories(models_);
  // With the detector in place, total is 30,004, and the recogniser arrives through a redirect
  // that stays on HTTPS.
  write_file(models_ / "ppocr-v4-detect.onnx", detector);
  catalogue_.serve_at(recognise_part, "/redirect/" + recognise_part);  // redirects within HTTPS are followed
  limits_ = {.connect = std::chrono::seconds(20), .ca_file = server_.ca_file()};
  const std::vector<proto::Json> events = fetch("text");
  EXPECT_EQ(events.front()["total"], recogniser.size() + 4);
  EXPECT_EQ(events.back()["state"], "done");
}

TEST_F(Fetch, AServerThatNeverAnswersIsGivenUpOnWithinTheLimit) {
  // A listening socket nobody accepts from: the TCP connection completes,
  // the TLS handshake never does.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connections complete in the backlog without any accept, so the client is left waiting on TLS
  // rather than on TCP.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  TestCatalogue silent("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  silent.set("yunet-2023mar.onnx", 10, std::string(64, '0'));
  put("facenet-vggface2.onnx");
  // One second, so the test shows that a handshake which never finishes is given up on within the
  // limit.
  limits_.connect = std::chrono::seconds(1);
  ModelFetch job{models_, "faces", downloads_, channels_.out(), channels_.wake_sender()};
  job.catalogue = &silent.get();
  job.limits = limits_;
  begin_model_download(*downloads_, "faces");
  fetch_models(job);
  ::close(listener);
  const std::vector<proto::Json> events = channels_.models_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "failed");
  EXPECT_TRUE(events.back()["error"].get<std::string>().starts_with("fetching yunet-2023mar.onnx: "))
      << events.back()["error"];
}

TEST_F(Fetch, VoiceGroupsStartListeningAfterwards) {
  struct Case {
    std::string group;
    std::vector<bool> listened;
  };
  const std::vector<Case> cases = {{"wake", {false}}, {"voice", {true}}, {"speech", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    listened_.clear();
    // Every file but the group's first is in place.
    const scan::ModelGroup& group = catalogue_.group(c.group);
    // The models folder is not cleared between cases, so files from an earlier group stay; each
    // group is judged only by its own files.
    for (size_t i = 1; i < group.files.size(); ++i) put(group.files[i].name);
    serve(group.files[0].name, "the bytes of " + std::string(group.files[0].name));
    EXPECT_EQ(fetch(c.group).back()["state"], "done");
    EXPECT_EQ(listened_, c.listened);
    EXPECT_EQ(channels_.wakes(), 1u);
  }
}

}  // namespace
}  // namespace morvel::agent
