/*
 * Holds the compiled-in catalogue of model files and answers which of them sit in a models folder.
 * The catalogue is one fixed array, and the six groups are contiguous runs cut from it by index.
 * The wake archive is a pointer into the same array, so the indices in kGroups and
 * kWakeArchiveIndex must follow the order of entries. Every presence query goes through
 * existing_model_path, which asks own_file_below and logs each distinct refusal once per process,
 * behind a mutex. sha256_file streams a file through an OpenSSL digest in fixed pieces and returns
 * hex for installation to compare with an entry.
 */
#include "scan/models.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "core/bytes.h"
#include "core/log.h"
#include "core/own_files.h"

namespace morvel::scan {
namespace {

// Stands where the digest of the served file has not been taken yet. No file
// hashes to it, so installing such a file fails its digest check instead of
// accepting unchecked bytes.
constexpr std::string_view kDigestNotTaken = "0000000000000000000000000000000000000000000000000000000000000000";

// The voice-activity model is an entry of both the voice group and the wake group. These shared
// constants keep its two entries identical, and the tests compare them field by field.
constexpr std::string_view kSileroVad = "silero-vad.onnx";
constexpr std::string_view kSileroVadPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";
constexpr std::string_view kSileroVadSha = "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6";
constexpr uint64_t kSileroVadSize = 643'854;

// Order matters here: each group below is a span taken by start index and count. Inserting,
// removing or reordering an entry shifts every later group and the wake archive index unless those
// are changed with it.
constexpr std::array<ModelFile, 16> kCatalogue = {{
    // content
    {kImageModel, kModelServer, "/models/siglip2-b32-256-vision-int8.onnx", kDigestNotTaken, 129'493'057},
    {kContentTextModel, kModelServer, "/models/siglip2-b32-256-text-int8.onnx", kDigestNotTaken, 290'510'947},
    {"siglip2-tokenizer.json", kModelHub,
     "/onnx-community/siglip2-base-patch32-256-ONNX/resolve/7efccb86b5b6601bfe9e14326e1c11b40b68d44c/tokenizer.json",
     "cb9140fae3ac5122c972d37adf83e1248471a38147ad76f8215c8872c6fd8322", 34'363'039},
    // text: the files as their publishers serve them. The key list ends with
    // a line feed, which the class table does not count as a line.
    {"ppocr-v4-detect.onnx", kModelHub, "/SWHL/RapidOCR/resolve/main/PP-OCRv4/ch_PP-OCRv4_det_infer.onnx",
     "d2a7720d45a54257208b1e13e36a8479894cb74155a5efe29462512d42f49da9", 4'745'517},
    {"ppocr-v4-recognise.onnx", kModelHub, "/SWHL/RapidOCR/resolve/main/PP-OCRv4/ch_PP-OCRv4_rec_infer.onnx",
     "48fc40f24f6d2a207a2b1091d3437eb3cc3eb6b676dc3ef9c37384005483683b", 10'857'958},
    {"ppocr-keys-v1.txt", kRawSourceHost, "/PaddlePaddle/PaddleOCR/main/ppocr/utils/ppocr_keys_v1.txt",
     "a1c84d9bdb9ab29043c58896224d32941783eb821629618416dcb08f12886492", 26'250},
    // voice
    {kVoiceModelName, kModelHub, "/ggerganov/whisper.cpp/resolve/main/ggml-base.en-q8_0.bin",
     "a4d4a0768075e13cfd7e19df3ae2dbc4a68d37d36a7dad45e8410c9a34f8c87e", 81'781'811},
    {kSileroVad, kReleaseHost, kSileroVadPath, kSileroVadSha, kSileroVadSize},
    // wake
    {"sherpa-onnx-kws-zipformer-gigaspeech-3.3M-2024-01-01.tar.bz2", kReleaseHost,
     "/k2-fsa/sherpa-onnx/releases/download/kws-models/sherpa-onnx-kws-zipformer-gigaspeech-3.3M-2024-01-01.tar.bz2",
     "f170013b4716e41b62b9bfd809687c207cef798ef9bc6534d524e17af9b6561a", 17'626'723},
    {kSileroVad, kReleaseHost, kSileroVadPath, kSileroVadSha, kSileroVadSize},
    // speech
    {"kokoro-82m-v1.0-uint8.onnx", kModelHub,
     "/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/1939ad2a8e416c0acfeecc08a694d14ef25f2231/onnx/model_uint8.onnx",
     "b44c5c0d90458a8d9175cea933ff6d8a6351b74f1e651060df48672f5a167e4f", 177'464'632},
    {"kokoro-voice-af-heart.bin", kModelHub,
     "/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/1939ad2a8e416c0acfeecc08a694d14ef25f2231/voices/af_heart.bin",
     "d583ccff3cdca2f7fae535cb998ac07e9fcb90f09737b9a41fa2734ec44a8f0b", 522'240},
    {"misaki-us-gold.json", kRawSourceHost,
     "/hexgrad/misaki/fba1236595f2d2bf21d414ba6e57d25256afada3/misaki/data/us_gold.json",
     "dc414872a49a28ae6c141463d502fd945f3b2fde040484fdc47d00cc4612686f", 3'000'469},
    {"misaki-us-silver.json", kRawSourceHost,
     "/hexgrad/misaki/fba1236595f2d2bf21d414ba6e57d25256afada3/misaki/data/us_silver.json",
     "de8f67be911bb6c659187b4a65fd966b6a30e56350e0f790d763210b053ac475", 3'099'517},
    // faces
    {"yunet-2023mar.onnx", kModelHub,
     "/opencv/face_detection_yunet/resolve/3cc26e7f1014a5ee5d74a42acee58bafc9d0a310/face_detection_yunet_2023mar.onnx",
     "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4", 232'589},
    {"facenet-vggface2.onnx", kModelHub,
     "/facenet-onnx/facenet-onnx/resolve/dbeb388647ed899dc2bb1f6943dbd1990361ca80/facenet.onnx", kDigestNotTaken,
     93'959'206},
}};

// The unpacked members have not been measured here either: a size of 0
// bounds every real member out and the digest above matches none, so the
// published archive is refused rather than unpacked unchecked until both
// are taken from it.
constexpr uint64_t kSizeNotTaken = 0;

// The files unpacked from the catalogue entry at kWakeArchiveIndex. Each name is matched against
// the last component of a path in the archive.
constexpr std::array<WakeArchiveMember, 5> kWakeMembers = {{
    {"encoder-epoch-12-avg-2-chunk-16-left-64.int8.onnx", kDigestNotTaken, kSizeNotTaken},
    {"decoder-epoch-12-avg-2-chunk-16-left-64.int8.onnx", kDigestNotTaken, kSizeNotTaken},
    {"joiner-epoch-12-avg-2-chunk-16-left-64.int8.onnx", kDigestNotTaken, kSizeNotTaken},
    {"tokens.txt", kDigestNotTaken, kSizeNotTaken},
    {"bpe.model", kDigestNotTaken, kSizeNotTaken},
}};

// Cuts a run of the catalogue by position. For example, run(6, 2) gives entries 6 and 7: the voice
// model and the first voice-activity entry.
constexpr std::span<const ModelFile> run(size_t first, size_t count) {
  return std::span<const ModelFile>(kCatalogue).subspan(first, count);
}

// The runs chain end to start: 0+3=3, 3+3=6, 6+2=8, 8+2=10, 10+4=14, 14+2=16. Together they cover
// all 16 entries with no gap or overlap. Voice and wake each end with their own copy of the
// voice-activity entry, at indices 7 and 9.
constexpr std::array<ModelGroup, 6> kGroups = {{
    {"content", run(0, 3), true},
    {"text", run(3, 3), true},
    {"voice", run(6, 2), true},
    {"wake", run(8, 2), true},
    {"speech", run(10, 4), true},
    {"faces", run(14, 2), true},
}};

// Index of the keyword-spotter archive, the first entry of the wake run that starts at 8. It must
// move together with that entry.
constexpr size_t kWakeArchiveIndex = 8;

// The record that builtin_catalogue hands out. It views the same static arrays as the free
// functions, so both give the same addresses, which the tests compare as pointers.
const ModelCatalogue kBuiltin{kCatalogue, kGroups, &kCatalogue[kWakeArchiveIndex], kWakeMembers};

// Bytes read per call in sha256_file. The digest tests use files of 8191, 8192 and 8193 bytes to
// cover a file ending just before, on and just after a piece boundary.
constexpr size_t kHashPiece = 8192;

}  // namespace

// A linear scan over the few groups, comparing names byte for byte. The first match wins, and the
// result points into the groups span.
const ModelGroup* ModelCatalogue::group(std::string_view name) const {
  for (const ModelGroup& g : groups)
    if (g.name == name) return &g;
  return nullptr;
}

const ModelCatalogue& builtin_catalogue() { return kBuiltin; }

// Plain concatenation with no separator added, because each path begins with the "/" that
// separates it from the host.
std::string source_url(const ModelFile& file) {
  std::string url(file.host);
  url += file.path;
  return url;
}

std::span<const ModelFile> model_catalogue() { return kCatalogue; }

std::span<const ModelGroup> model_groups() { return kGroups; }

// Delegates to the built-in record, so this lookup and ModelCatalogue::group return the same
// pointer.
const ModelGroup* model_group(std::string_view name) { return kBuiltin.group(name); }

namespace {

// Said once a process for each file: readiness is asked for often.
void warn_not_own_model(const Error& why) {
  // The function-local statics are initialised once. The mutex makes concurrent callers each see a
  // single insert into the set.
  static std::mutex lock;
  static std::set<std::string> warned;
  std::lock_guard guard(lock);
  // Keyed by the error text, so each distinct refusal is logged once per process. A later,
  // different reason for the same file is logged again. The set only grows.
  if (!warned.insert(why.text()).second) return;
  log_event(LogLevel::Warn, "morvel_scan::models", "a model is not the account's own file, so it is not used",
            {field_error("error", why)});
}

}  // namespace

std::optional<std::filesystem::path> existing_model_path(const std::filesystem::path& models,
                                                         std::string_view name) {
  // A model runs in the inference runtime as this account: one that another
  // account made, can change or leads to through a link is not one.
  Result<bool> own = own_file_below(models, std::string(name));
  // An error from the ownership check and a false answer both make the file absent. Only the error
  // is logged; a false answer is not.
  if (!own) warn_not_own_model(own.error());
  if (!own || !*own) return std::nullopt;
  // The path is built from the caller's folder and the name, not from anything own_file_below
  // returned.
  return models / std::string(name);
}

// Returns false at the first absent entry, so later files are not checked. An empty span gives
// true.
bool group_files_present(std::span<const ModelFile> files, const std::filesystem::path& models) {
  for (const ModelFile& file : files)
    if (!existing_model_path(models, file.name)) return false;
  return true;
}

uint64_t group_bytes_missing(std::span<const ModelFile> files, const std::filesystem::path& models) {
  uint64_t missing = 0;
  // Adds the catalogue size, not the length on disk. A file listed twice in the span is counted
  // twice.
  for (const ModelFile& file : files)
    if (!existing_model_path(models, file.name)) missing += file.size;
  return missing;
}

const ModelFile* next_missing_model_file(std::span<const ModelFile> files, const std::filesystem::path& models,
                                         size_t* next) {
  // A resumable cursor, so next must not be null. *next moves past an entry before its check, so a
  // caller that fetches the returned file and calls again resumes after it. With only the
  // voice-activity file absent, a walk over the whole catalogue yields 7, then 9, and leaves *next
  // at 16.
  while (*next < files.size()) {
    const ModelFile& file = files[(*next)++];
    if (!existing_model_path(models, file.name)) return &file;
  }
  return nullptr;
}

bool models_incomplete(const std::filesystem::path& archive, const std::filesystem::path& models,
                       const ModelCatalogue& catalogue) {
  std::error_code ec;
  // With no archive to expand, absent files are not reported as incomplete. The error_code
  // overload keeps a failed lookup from throwing.
  if (!std::filesystem::is_regular_file(archive, ec)) return false;
  return !group_files_present(catalogue.files, models);
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_with(Error(std::strerror(errno)), "opening " + path.string());
  // The unique_ptr frees the digest context on every return path. The descriptor has no such
  // guard, so each early return closes it by hand.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return fail_with(Error("the digest could not be set up"), "reading " + path.string());
  }
  uint8_t piece[kHashPiece];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    // An interrupted read is retried. Any other failure saves errno before close can overwrite it.
    // A directory opens but fails here, so its error says "reading".
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail_with(Error(std::strerror(err)), "reading " + path.string());
    }
    // Zero bytes means end of file. An empty file skips straight here and yields the digest of no
    // bytes.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece, static_cast<size_t>(n));
  }
  ::close(fd);
  // EVP_MAX_MD_SIZE is large enough for any digest. For SHA-256 the length comes back as 32, so
  // hex_encode yields 64 digits.
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex_encode(std::span<const uint8_t>(digest, length));
}

}  // namespace morvel::scan
