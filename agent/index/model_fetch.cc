/*
 * Downloads a model group's missing files one after another with libcurl. Each body streams into a
 * part file whose size is checked as pieces arrive; once complete, the full size and SHA-256
 * digest are checked before the file is placed under its own name. fetch_models walks the
 * catalogue group, skips files already present, publishes progress counted over the whole group,
 * and stops at the first failure.
 */
#include "agent/index/model_fetch.h"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>

#include "agent/index/model_install.h"
#include "core/log.h"
#include "scan/part_file.h"
#include "scan/runtime.h"
#include "scan/tar_reader.h"
#include "vault/private_file.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using scan::ModelFile;

constexpr long kReadPiece = 262'144;  // the largest piece the client hands over at once
// Throttles progress events: a piece that arrives sooner than this after the last event publishes
// nothing.
constexpr auto kProgressEvery = std::chrono::milliseconds(150);
constexpr long kMostRedirects = 10;

// One body on its way into a part file.
struct Download {
  const ModelFile* file = nullptr;
  scan::PartFile* part = nullptr;
  std::function<void(uint64_t received)> on_piece;
  std::optional<Error> failure;  // why the transfer was abandoned from here
};

// libcurl's write callback, handed size*count bytes per call. Returning fewer bytes, here 0, makes
// curl_easy_perform abort with a write error, so each refusal first stores its own reason in
// failure.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t n = size * count;
  // The part's bytes so far plus this piece. For example, 90 written plus a 20-byte piece against
  // a 100-byte catalogue size gives 110, which is refused at once.
  const uint64_t received = d->part->written() + n;
  // Past the catalogue size the file is wrong whatever follows: stop now.
  if (received > d->file->size) {
    d->failure = Error(scan::wrong_size_text(d->file->name, received, d->file->size));
    return 0;
  }
  if (Result<void> wrote = d->part->write(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(data), n)); !wrote) {
    d->failure = std::move(wrote.error()).context("writing " + d->part->path().string());
    return 0;
  }
  d->on_piece(received);
  return n;
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Sends the GET and streams its body into the part file.
Result<void> download(const ModelFile& file, scan::PartFile& part, const FetchLimits& limits,
                      std::function<void(uint64_t)> on_piece) {
  // curl_global_init must run before any handle is made and is not thread-safe; call_once runs it
  // a single time across all fetch threads.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string name(file.name);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail_with(Error("the HTTP client could not be made"), "fetching " + name);
  CURL* h = curl.get();
  const std::string url = scan::source_url(file);
  char detail[CURL_ERROR_SIZE] = {};
  Download d{&file, &part, std::move(on_piece), std::nullopt};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only HTTPS is allowed, both for the first request and for every redirect, so a redirect to
  // plain HTTP fails the transfer.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMostRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  // Makes an HTTP status of 400 or above fail the transfer instead of writing the error page into
  // the part file.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadPiece);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  const CURLcode code = curl_easy_perform(h);
  // A refusal from on_body takes precedence over libcurl's code, which would only say that the
  // write failed.
  if (d.failure) return fail(std::move(*d.failure));
  if (code != CURLE_OK) {
    const Error cause(detail[0] ? detail : curl_easy_strerror(code));
    long status = 0;
    // The status stays 0 when no response arrived, as with a timed-out connect, so the context is
    // "fetching". A 2xx status whose body then stalled gives "reading".
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Once a good answer began, what failed was reading its body.
    const bool answered = status >= 200 && status < 300;
    return fail_with(cause, (answered ? "reading " : "fetching ") + name);
  }
  return {};
}

// One file of the group: downloaded, measured, checked and placed.
Result<void> fetch_file(const ModelFetch& job, const ModelFile& file, std::function<void(uint64_t)> on_piece) {
  const std::string name(file.name);
  // The download goes to a part file in the models folder, so a half-written body never carries
  // the final name.
  MORVEL_TRY(scan::PartFile part, scan::PartFile::create(job.models, name));
  MORVEL_TRY_VOID(download(file, part, job.limits, std::move(on_piece)));
  MORVEL_TRY_VOID(with_context(part.close(), "writing " + part.path().string()));
  // A body can end early without the client reporting any error, so the total is compared once
  // more; 29,990 bytes against 30,000 fails here.
  if (part.written() != file.size) return fail(scan::wrong_size_text(name, part.written(), file.size));
  MORVEL_TRY(std::string digest, scan::sha256_file(part.path()));
  if (digest != file.sha256)
    return fail(name + " hashed to " + digest + ", expected " + std::string(file.sha256));
  const fs::path destination = job.models / name;
  return with_context(part.place(destination), "placing " + destination.string());
}

}  // namespace

void fetch_models(const ModelFetch& job) {
  const scan::ModelGroup* group = job.catalogue->group(job.group);
  if (!group) {  // the request refuses unknown groups before a thread starts
    end_model_download(*job.downloads, job.group);
    return;
  }
  // Counts only files not already in the folder. With the detector present in the 70,004-byte text
  // group, for example, total is 30,004.
  const uint64_t total = scan::group_bytes_missing(group->files, job.models);
  log_event(LogLevel::Info, "morvel_agent", "fetching models",
            {field_display("bundle", job.group), field("bytes", total)});
  publish_models_event(job.out, job.group, "fetching", 0, total, std::nullopt);
  uint64_t done = 0;
  auto progress_clock = Clock::now();

  for (const ModelFile& file : group->files) {
    if (scan::existing_model_path(job.models, file.name)) continue;
    const auto started = Clock::now();
    Result<void> fetched = [&]() -> Result<void> {
      MORVEL_TRY_VOID(vault::create_private_folders(job.models), "creating model directory " + job.models.string());
      log_event(LogLevel::Info, "morvel_scan::models", "fetching model", {field_display("model", file.name)});
      // received is this file's own count, so done + received is the group's. The clock is shared
      // across files, so the throttle carries over from one file to the next.
      return fetch_file(job, file, [&](uint64_t received) {
        if (Clock::now() - progress_clock < kProgressEvery) return;
        publish_models_event(job.out, job.group, "fetching", done + received, total, std::nullopt);
        progress_clock = Clock::now();
      });
    }();
    if (!fetched) {
      log_event(LogLevel::Error, "morvel_agent", "a model would not download",
                {field_display("model", file.name), field_error("error", fetched.error())});
      // The group leaves the set before the failed event is published, so a client told of the
      // failure can begin the group again.
      end_model_download(*job.downloads, job.group);
      publish_models_event(job.out, job.group, "failed", done, total, fetched.error().text());
      return;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    log_event(LogLevel::Info, "morvel_agent", "model fetched",
              {field_display("model", file.name), field_display("path", (job.models / std::string(file.name)).string()),
               field("took_ms", static_cast<int64_t>(took))});
    // done advances by the catalogue size, which fetch_file has just checked equals the bytes
    // written.
    done += file.size;
    publish_models_event(job.out, job.group, "fetching", done, total, std::nullopt);
  }

  end_model_download(*job.downloads, job.group);
  log_event(LogLevel::Info, "morvel_agent", "models ready", {field_display("bundle", job.group)});
  publish_models_event(job.out, job.group, "done", total, total, std::nullopt);
  job.wake.send(IndexerWake::LookAgain);
  if (job.listen_after_models && (job.group == "wake" || job.group == "voice"))
    job.listen_after_models(job.group == "voice");
}

ModelServices catalogue_model_services() {
  ModelServices services;
  // Answers none for names outside the built-in catalogue; present and bytes_missing are measured
  // in the given folder on each call.
  services.model_group = [](std::string_view name, const fs::path& models) -> std::optional<ModelGroupInfo> {
    const scan::ModelGroup* group = scan::model_group(name);
    if (!group) return std::nullopt;
    return ModelGroupInfo{.name = std::string(group->name),
                          .needs_runtime = group->needs_runtime,
                          .present = scan::group_files_present(group->files, models),
                          .bytes_missing = scan::group_bytes_missing(group->files, models)};
  };
  services.runtime_library_present = [] { return scan::runtime_library_present(); };
  services.fetch_models = fetch_models;
  return services;
}

}  // namespace morvel::agent
