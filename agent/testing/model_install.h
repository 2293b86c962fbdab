// What the model installation tests share: a catalogue of their own, and
// the channels installation talks through with what went over them.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/index_control.h"
#include "proto/message.h"
#include "scan/models.h"

namespace morvel::agent::testing {

// The built-in groups and file names, each file served from a test
// server's origin under "/{name}", with the size and digest of the bytes the
// test gives it.
class TestCatalogue {
 public:
  explicit TestCatalogue(std::string origin = "https://127.0.0.1:1") {
    const scan::ModelCatalogue& builtin = scan::builtin_catalogue();
    const std::string_view host = keep(std::move(origin));
    for (const scan::ModelFile& f : builtin.files)
      files_.push_back({f.name, host, keep("/" + std::string(f.name)), f.sha256, f.size});
    for (const scan::ModelGroup& g : builtin.groups)
      groups_.push_back({g.name, std::span<const scan::ModelFile>(
                                     files_.data() + (g.files.data() - builtin.files.data()), g.files.size()),
                         g.needs_runtime});
    catalogue_ = {files_, groups_, &files_[builtin.wake_archive - builtin.files.data()], builtin.wake_members};
  }
  TestCatalogue(const TestCatalogue&) = delete;
  TestCatalogue& operator=(const TestCatalogue&) = delete;

  // Every entry of that name describes the file's bytes: their size and digest.
  void describe(std::string_view name, const std::filesystem::path& file) {
    set(name, std::filesystem::file_size(file), scan::sha256_file(file).value());
  }
  void set(std::string_view name, uint64_t size, std::string sha256) {
    const std::string_view digest = keep(std::move(sha256));
    for (scan::ModelFile& f : files_)
      if (f.name == name) {
        f.size = size;
        f.sha256 = digest;
      }
  }
  // Where the entry is fetched from on the origin ("/stall/{name}", ...).
  void serve_at(std::string_view name, std::string path) {
    const std::string_view kept = keep(std::move(path));
    for (scan::ModelFile& f : files_)
      if (f.name == name) f.path = kept;
  }

  const scan::ModelCatalogue& get() const { return catalogue_; }
  const scan::ModelGroup& group(std::string_view name) const { return *catalogue_.group(name); }

 private:
  std::string_view keep(std::string text) { return strings_.emplace_back(std::move(text)); }

  std::deque<std::string> strings_;  // stable: entries point into it
  std::vector<scan::ModelFile> files_;
  std::vector<scan::ModelGroup> groups_;
  scan::ModelCatalogue catalogue_;
};

// Writes `bytes` to the file and gives its path.
inline std::filesystem::path write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

// The outgoing channel and the indexer's wake channel, and what was sent.
struct ModelChannels {
  std::pair<proto::OutputSender, proto::OutputReceiver> output = make_channel<proto::OutgoingLine>();
  std::pair<IndexerWakeSender, IndexerWakeReceiver> wake = make_channel<IndexerWake>();

  proto::OutputSender& out() { return output.first; }
  IndexerWakeSender& wake_sender() { return wake.first; }

  // The data of every "models" event sent since the last call.
  std::vector<proto::Json> models_events() {
    std::vector<proto::Json> events;
    while (auto line = output.second.try_recv()) {
      proto::Json message = proto::parse_json_line(line->text).value();
      if (message["event"] == "models") events.push_back(message["data"]);
    }
    return events;
  }
  // Look-again wakes sent since the last call.
  size_t wakes() {
    size_t n = 0;
    while (auto w = wake.second.try_recv()) n += *w == IndexerWake::LookAgain;
    return n;
  }
};

}  // namespace morvel::agent::testing
