// The built agent given folders of the person's own as its models, cache,
// logs, index or socket folder: folders holding other files, read by others, shared
// with a group, or open to all. Whatever one start finds there it leaves as
// it was, mode and owner and content (the retired models the agent deletes
// by name excepted); what it may not use it names and leaves alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing/agent_env.h"
#include "agent/testing/socket_client.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"
#include "scan/testing/tar_files.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pt = platform::testing;

constexpr const char* kAgent = MORVEL_AGENT_BINARY;
// A catalogue model the archive shipped with the application holds, which
// the start installs where it is missing from the models folder.
constexpr const char* kShippedModel = "kokoro-voice-af-heart.bin";

// The agent's options; by default a fresh data folder of the agent's own.
struct Options {
  fs::path index, cache, models;
  std::optional<fs::path> logs;
  std::optional<fs::path> home;    // HOME, when the row is about it
  std::optional<fs::path> socket;  // socket mode, with the socket in that folder
};

// The models archive that ships with the application, holding one real
// catalogue model.
fs::path shipped_models(const fs::path& dir) {
  std::ifstream in(MORVEL_KOKORO_VOICE, std::ios::binary);
  const fs::path archive = dir / "models.tar.zst";
  EXPECT_TRUE(scan::testing::make_tar(archive, "zstd", {{kShippedModel, {std::istreambuf_iterator<char>(in), {}}}}));
  return archive;
}

constexpr const char* kStatusThenQuit = "{\"id\":1,\"method\":\"status\"}\n{\"id\":2,\"method\":\"quit\"}\n";

// The same requests through the socket, once the agent listens there; a
// start that ends first (refused) is left to end.
Result<ProcessOutput> ask_through_socket(Process& agent, const std::string& socket) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!agent.try_wait() && std::chrono::steady_clock::now() < until) {
    testing::LineClient client(socket);
    if (client.connected() && client.send_raw(kStatusThenQuit)) return agent.read_all(60s);
    std::this_thread::sleep_for(10ms);  // until the agent has bound and listens
  }
  return agent.read_all(60s);
}

// Asks for the status (which looks for the content models) and quits; the
// models archive is expanded meanwhile.
Result<ProcessOutput> run_agent(const Options& o, const fs::path& dir) {
  SpawnOptions s;
  s.argv = {kAgent, "--index", o.index.string(), "--cache", o.cache.string(), "--models", o.models.string()};
  if (o.logs) s.argv.insert(s.argv.end(), {"--logs", o.logs->string()});
  const std::string socket_path = o.socket ? (*o.socket / "agent.sock").string() : "";
  if (o.socket) s.argv.insert(s.argv.end(), {"--socket", socket_path});
  s.stdin_mode = Stdio::Pipe;
  s.stdout_mode = Stdio::Pipe;
  s.stderr_mode = Stdio::Pipe;
  std::vector<std::pair<std::string, std::string>> env{{"MORVEL_BUNDLED_MODELS", shipped_models(dir).string()}};
  if (o.home) env.emplace_back("HOME", o.home->string());
  testing::isolate_agent(s, (dir / "no-decoder").string(), std::move(env));
  MORVEL_TRY(Process agent, Process::spawn(s));
  if (o.socket) return ask_through_socket(agent, socket_path);
  (void)agent.write(kStatusThenQuit);
  agent.close_stdin();
  return agent.read_all(60s);
}

void put(const fs::path& file, const std::string& text, fs::perms mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, mode);
}

constexpr fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;
constexpr fs::perms kRunnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kGroupFolder = kRunnable | fs::perms::group_write | fs::perms::set_gid;
constexpr fs::perms kSticky = fs::perms::all | fs::perms::sticky_bit;

// A folder of the person's: a program, a document, a folder with notes, and
// (as root) a photo another account owns, as `sudo cp` leaves one.
fs::path persons_folder(const fs::path& folder, fs::perms mode) {
  put(folder / "MyApp.AppImage", "#!/bin/sh\n", kRunnable);
  put(folder / "report.pdf", "%PDF-1.4", kReadable);
  put(folder / "sub" / "notes.txt", "notes", kReadable);
  fs::permissions(folder / "sub", kRunnable);
  put(folder / "IMG_0001.jpg", "a photo", kReadable);
  pt::give_to_another_account(folder / "IMG_0001.jpg");
  fs::permissions(folder, mode);
  return folder;
}

// A folder another account shares with this one through their group: its
// album and notes are the other member's.
fs::path shared_group_folder(const fs::path& folder) {
  put(folder / "album" / "beach.jpg", "their photo", kReadable);
  put(folder / "notes.txt", "their notes", kReadable);
  for (const fs::path& p : {folder / "album" / "beach.jpg", folder / "album", folder / "notes.txt"})
    pt::give_to_another_account(p);
  fs::permissions(folder, kGroupFolder);
  pt::give_to_a_shared_group(folder);
  return folder;
}

struct Row {
  const char* name;
  // Lays out the row's folders below `home` and gives the options; the
  // defaults (a fresh data folder) are filled in for what it leaves empty.
  std::function<void(const fs::path& home, Options& o)> setup;
  std::vector<std::string> said;  // texts standard error must hold, with HOME for the home folder
  std::string error;              // the start's error, when it must fail; with HOME
  std::vector<std::string> gone;  // entries the start removes, relative to home
};

TEST(NamedFolders, OneStartLeavesWhatThePersonKeepsThereAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << pt::kOnlyRootGives;
  const std::optional<gid_t> own_group = pt::private_group_of_this_account();
  const std::string not_used = "a model is not the account's own file, so it is not used";
  const std::string kSocketAdvice =
      "give the socket a folder of this account's that no other account can write, and start again";
  const Row rows[] = {
      {"--models a downloads folder, with a model another account owns and retired ones",
       [](const fs::path& home, Options& o) {
         o.models = persons_folder(home / "Downloads", kRunnable);
         put(o.models / "siglip2-b32-256-text-int8.onnx", "planted", kReadable);
         pt::give_to_another_account(o.models / "siglip2-b32-256-text-int8.onnx");
         // Not used, and so missing: the model the archive holds is not
         // put in its place.
         put(o.models / kShippedModel, "another account's voice", kReadable);
         pt::give_to_another_account(o.models / kShippedModel);
         put(o.models / "clip-tokenizer.json", "{}", kReadable);
         // Under a retired name too, another account's file is not one an
         // older agent of this account left.
         put(o.models / "scrfd-10g-detect.onnx", "another account's", kReadable);
         pt::give_to_another_account(o.models / "scrfd-10g-detect.onnx");
       },
       {not_used + " error=HOME/Downloads/siglip2-b32-256-text-int8.onnx: it belongs to another account (uid "
                   "65534)"},
       "",
       {"Downloads/clip-tokenizer.json"}},
      {"--models a folder where the person keeps a link under a model's name",
       [](const fs::path& home, Options& o) {
         o.models = persons_folder(home / "Downloads", kRunnable);
         fs::create_symlink("report.pdf", o.models / kShippedModel);
       },
       {not_used + " error=HOME/Downloads/" + kShippedModel + ": it is a symbolic link",
        "could not be installed error=placing " + std::string(kShippedModel) + ": HOME/Downloads/" + kShippedModel +
            ": it is a symbolic link"},
       "",
       {}},
      {"--models another account's folder, as root",
       [](const fs::path& home, Options& o) {
         o.models = persons_folder(home / "theirs", kRunnable);
         put(o.models / kShippedModel, "their voice", kReadable);
         pt::give_to_another_account(o.models / kShippedModel);
         pt::give_to_another_account(o.models);
       },
       {not_used + " error=HOME/theirs: it belongs to another account (uid 65534)",
        "could not be installed error=creating HOME/theirs/" + std::string(kShippedModel) + "."},
       "",
       {}},
      {"--models the home folder itself",
       [](const fs::path& home, Options& o) {
         o.home = home;
         o.models = home;
         put(home / ".viminfo", "left by sudo vim", fs::perms::owner_read | fs::perms::owner_write);
         pt::give_to_another_account(home / ".viminfo");
         put(home / "bin" / "backup", "#!/bin/sh\n", kRunnable);
         put(home / "public_html" / "index.html", "<p>hello</p>", kReadable);
         fs::permissions(home / "public_html", kRunnable);
         fs::permissions(home, kRunnable);
       },
       {},
       "",
       {}},
      {"--models a group folder shared with another member",
       [](const fs::path& home, Options& o) { o.models = shared_group_folder(home / "shared"); }, {}, "", {}},
      {"--models a system-wide folder",
       [](const fs::path& home, Options& o) {
         o.models = home / "opt" / "models";
         put(o.models / "yunet-2023mar.onnx", "model", kReadable);
         put(o.models / "runtime" / "libonnxruntime.so", "library", kRunnable);
         fs::permissions(o.models / "runtime", kRunnable);
         fs::permissions(o.models, kRunnable);
       },
       {},
       "",
       {}},
      {"--cache the person's pictures",
       [](const fs::path& home, Options& o) { o.cache = persons_folder(home / "Pictures", kRunnable); }, {}, "", {}},
      {"the index and its cache in the person's pictures",
       [](const fs::path& home, Options& o) {
         const fs::path pictures = persons_folder(home / "Pictures", kRunnable);
         o.index = pictures / "index.db";
         o.cache = pictures / "cache";
       },
       {},
       "",
       {}},
      {"--cache a group folder shared with another member",
       [](const fs::path& home, Options& o) { o.cache = shared_group_folder(home / "shared"); },
       {"the thumbnail cache is not the account's own", "HOME/shared: other accounts can write to it"},
       "",
       {}},
      {"--cache another account's folder of photos",
       [](const fs::path& home, Options& o) {
         o.cache = persons_folder(home / "www" / "photos", kRunnable);
         pt::give_to_another_account(o.cache);
       },
       {"the thumbnail cache is not the account's own", "HOME/www/photos: it belongs to another account (uid 65534)"},
       "",
       {}},
      {"--cache a sticky folder every account can write",
       [](const fs::path& home, Options& o) { o.cache = persons_folder(home / "tmp", kSticky); },
       {"the thumbnail cache is not the account's own", "HOME/tmp: other accounts can write to it"},
       "",
       {}},
      {"--logs a sticky folder every account can write",
       [](const fs::path& home, Options& o) { o.logs = persons_folder(home / "tmp", kSticky); },
       {"no log file, logging to stderr only", "the logs folder cannot be used: HOME/tmp: other accounts can write"},
       "",
       {}},
      {"--logs the person's folder holding another program's agent.log",
       [](const fs::path& home, Options& o) {
         o.logs = persons_folder(home / "logs", kRunnable);
         put(*o.logs / "agent.log", "[agent] started\n", kReadable);
       },
       {"no log file, logging to stderr only",
        "the logs folder cannot be used: HOME/logs/agent.log: it holds what this agent did not write"},
       "",
       {}},
      {"the index and its cache in a sticky folder every account can write",
       [](const fs::path& home, Options& o) {
         const fs::path tmp = persons_folder(home / "tmp", kSticky);
         o.index = tmp / "index.db";
         o.cache = tmp / "cache";
       },
       {},
       "the index's folder is refused: HOME/tmp: other accounts can write to it; keep the index in a folder of this "
       "account's that no other account can write, and start again",
       {}},
      {"--cache a group folder of the account's private group",
       [&](const fs::path& home, Options& o) {
         o.cache = persons_folder(home / "family", kGroupFolder);
         if (own_group) (void)::chown(o.cache.c_str(), static_cast<uid_t>(-1), *own_group);
       },
       {},
       "",
       {}},
      {"--socket in the person's own folder",
       [](const fs::path& home, Options& o) { o.socket = persons_folder(home / "run", kRunnable); }, {}, "", {}},
      {"--socket in a sticky folder every account can write",
       [](const fs::path& home, Options& o) { o.socket = persons_folder(home / "tmp", kSticky); }, {}, "", {}},
      {"--socket in a group folder shared with another member",
       [](const fs::path& home, Options& o) { o.socket = shared_group_folder(home / "shared"); },
       {},
       "the socket's folder is refused: HOME/shared: other accounts can write to it; " + kSocketAdvice,
       {}},
      {"--socket in another account's folder, as root",
       [](const fs::path& home, Options& o) {
         o.socket = persons_folder(home / "theirs", kRunnable);
         pt::give_to_another_account(*o.socket);
       },
       {},
       "the socket's folder is refused: HOME/theirs: it belongs to another account (uid 65534); " + kSocketAdvice,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    morvel::testing::TempDir dir;
    const fs::path home = dir.path() / "home", data = dir.path() / "data";
    fs::create_directory(home);
    Options o{data / "index.db", data / "cache", data / "models", std::nullopt, std::nullopt};
    row.setup(home, o);
    const std::vector<std::string> before = morvel::testing::tree_listing(home);

    auto ran = run_agent(o, dir.path());
    ASSERT_TRUE(ran) << ran.error().text();
    const auto with_home = [&](std::string text) {
      // The log shows the home folder as "~".
      const std::string shown = o.home ? "~" : home.string();
      for (auto at = text.find("HOME"); at != std::string::npos; at = text.find("HOME")) text.replace(at, 4, shown);
      return text;
    };
    const std::vector<std::string> after = morvel::testing::tree_listing(home);
    if (row.error.empty()) {
      EXPECT_TRUE(ran->status.success()) << ran->err;
    } else {
      EXPECT_EQ(ran->status.code, 1);
      EXPECT_EQ(ran->err.substr(0, ran->err.find('\n')), "Error: " + with_home(row.error));
      EXPECT_EQ(after, before) << "a refused start writes nothing there";
    }
    for (const std::string& text : row.said)
      EXPECT_NE(ran->err.find(with_home(text)), std::string::npos) << text << "\n" << ran->err;

    // Everything of the person's is still there as it was; what the agent
    // made (the index, its key, the cache's folders) may be beside it.
    for (const std::string& entry : before) {
      const bool removed = std::ranges::any_of(row.gone, [&](const std::string& gone) {
        return entry.starts_with((home / gone).string() + " ");
      });
      EXPECT_EQ(std::ranges::find(after, entry) != after.end(), !removed) << entry;
    }
  }
}

}  // namespace
}  // namespace morvel::agent
