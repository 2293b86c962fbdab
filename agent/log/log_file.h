// The agent's log file, "agent.log" in the logs folder: owner-only, appended
// to, rotated to "agent.log.1" before a line would take it past 5 MiB, and,
// with sealing on, written as sealed sections. One per process, shared by every
// writer of the file sink behind its own mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/log/sealed_log.h"
#include "core/bytes.h"
#include "core/error.h"
#include "vault/secret_store.h"

namespace morvel::agent {

inline constexpr uint64_t kRotateBytes = 5'242'880;
inline constexpr std::string_view kAgentLog = "agent.log";
inline constexpr std::string_view kAgentLogOld = "agent.log.1";

enum class LogFileMode { Plain, SealedWithoutLineKey, Sealed };

struct LogFile {
  LogFileMode mode = LogFileMode::Plain;
  LineKey line_key;             // the current section's key; used in mode Sealed only
  Key32 log_public_key{};       // sealed modes only
  std::filesystem::path path;   // the logs folder joined with "agent.log"
  uint64_t written = 0;         // bytes in the current file
  int fd = -1;                  // open for appending

  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();
};

// Opens a new section of a sealed log file: a fresh section key, the line key
// agreed with the file's log public key, and the header line appended. Does
// nothing in plain mode. Until it succeeds the file has no line key. Called
// with the file's lock held (at opening and after each rotation).
Result<void> start_sealed_section(LogFile& file);

// Opens "agent.log" in the logs folder. With `sealed`, the log key is got or
// made through `store` (required then), "log.pub" written, logs that are not
// sealed removed and a first section started.
Result<std::unique_ptr<LogFile>> open_log_file(const std::filesystem::path& logs_folder, bool sealed,
                                               vault::SecretStore* store);

// The file sink: serialises rotation, sealing and writing of whole lines.
// Thread-safe.
class LogFileSink {
 public:
  explicit LogFileSink(std::unique_ptr<LogFile> file) : file_(std::move(file)) {}
  // Scrubs one formatted line and appends it (sealed when the file is),
  // rotating first when it would take the file past the threshold.
  Result<void> write_log_line(std::string_view bytes);
  const std::filesystem::path& path() const { return file_->path; }

 private:
  Result<void> rotate();
  std::mutex mutex_;
  std::unique_ptr<LogFile> file_;
};

}  // namespace morvel::agent
