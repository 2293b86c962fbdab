/*
 * Locates a streaming transducer's encoder, decoder and joiner files, checks keyword text against
 * the token table, and wraps the sherpa-onnx keyword spotter behind Spotter. find_spotter_files
 * calls find_model once per prefix. load_spotter reads tokens.txt and runs check_keyword_text on
 * the keywords. It then builds the library config with transducer_config and only then creates the
 * library spotter. SherpaSpotter owns that spotter and one stream at a time, and destroys both
 * when it goes away.
 */
#include "wake/spotter.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "core/utf8.h"
#include "wake/bpe.h"
#include "wake/file_text.h"
#include "wake/sherpa.h"

namespace morvel::wake {
namespace {

constexpr std::string_view kSpotterNotLoaded = "the keyword spotter would not load";

// Returns the first entry whose name starts with prefix, contains "chunk-16" and ends in ".onnx",
// with int8 files moved ahead. It returns nullopt when the folder can't be listed or nothing
// matches.
std::optional<std::filesystem::path> find_model(const std::filesystem::path& folder, std::string_view prefix) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<std::filesystem::path> candidates;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    // A listing error midway keeps the candidates gathered so far.
    if (error) break;
    const std::string name = utf8_lossy(it->path().filename().native());
    if (name.starts_with(prefix) && name.find("chunk-16") != std::string::npos && name.ends_with(".onnx"))
      candidates.push_back(it->path());
  }
  // stable_partition keeps the listing order within each group, so of two int8 matches the first
  // one listed wins.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const std::filesystem::path& p) { return p.native().ends_with(".int8.onnx"); });
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

// The token table's symbols as the library keeps them: a leading word mark
// stands for a space.
std::string as_symbol(std::string_view token) {
  // Both the table symbols and the keyword words pass through here so they compare in one form: a
  // token written as the word mark followed by "HE" becomes " HE".
  if (token.starts_with(kWordMark)) return " " + std::string(token.substr(kWordMark.size()));
  return std::string(token);
}

// Lines as the library reads them: split at "\n", no empty line after a
// final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // For example, "a\n\nb" gives "a", "", "b" and "a\n" gives only "a"; empty text gives no lines,
  // which check_keyword_text accepts.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One leading "+" is stripped because from_chars rejects it; the result is true when at least one
// character parsed as a float.
bool reads_as_number(std::string_view text) {
  float value = 0.0f;
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end != text.data();
}

class SherpaSpotter final : public Spotter {
 public:
  // The constructor takes ownership of the library spotter and opens the first stream at once, so
  // accept can be called straight away.
  explicit SherpaSpotter(const SherpaOnnxKeywordSpotter* spotter) : spotter_(spotter) { new_stream(); }
  ~SherpaSpotter() override {
    if (stream_) SherpaOnnxDestroyOnlineStream(stream_);
    SherpaOnnxDestroyKeywordSpotter(spotter_);
  }

  void accept(std::span<const float> samples) override {
    // The rate is fixed at 16000, so callers must hand over 16 kHz samples.
    SherpaOnnxOnlineStreamAcceptWaveform(stream_, 16000, samples.data(), static_cast<int32_t>(samples.size()));
  }
  bool ready() override { return SherpaOnnxIsKeywordStreamReady(spotter_, stream_) != 0; }
  void decode() override { SherpaOnnxDecodeKeywordStream(spotter_, stream_); }
  std::optional<KeywordResult> result() override {
    const SherpaOnnxKeywordResult* r = SherpaOnnxGetKeywordResult(spotter_, stream_);
    if (!r) return std::nullopt;
    // Null strings from the library become empty, and the copy is made before the result is
    // destroyed.
    KeywordResult out{r->keyword ? r->keyword : "", r->json ? r->json : ""};
    SherpaOnnxDestroyKeywordResult(r);
    return out;
  }
  void reset() override { SherpaOnnxResetKeywordStream(spotter_, stream_); }
  void new_stream() override {
    // The new stream is created before the old one is destroyed; on the constructor's call stream_
    // is still null.
    const SherpaOnnxOnlineStream* fresh = SherpaOnnxCreateKeywordStream(spotter_);
    if (stream_) SherpaOnnxDestroyOnlineStream(stream_);
    stream_ = fresh;
  }

 private:
  const SherpaOnnxKeywordSpotter* spotter_;
  const SherpaOnnxOnlineStream* stream_ = nullptr;
};

}  // namespace

// Stops at the first prefix with no match, in the order encoder, decoder, joiner.
Result<SpotterFiles> find_spotter_files(const std::filesystem::path& folder) {
  SpotterFiles files;
  for (auto [prefix, slot] : {std::pair{"encoder", &files.encoder}, std::pair{"decoder", &files.decoder},
                              std::pair{"joiner", &files.joiner}}) {
    std::optional<std::filesystem::path> found = find_model(folder, prefix);
    if (!found) return fail("no " + std::string(prefix) + " model in " + folder.string());
    *slot = *found;
  }
  // The token table is only named here; a missing file surfaces when load_spotter reads it.
  files.tokens = folder / "tokens.txt";
  return files;
}

SherpaOnnxOnlineModelConfig transducer_config(const SpotterFiles& files) {
  // Zeroing leaves every field not set here at 0 or null.
  auto config = zeroed<SherpaOnnxOnlineModelConfig>();
  // These pointers borrow from files' paths, so files must outlive every use of the config.
  config.transducer = {files.encoder.c_str(), files.decoder.c_str(), files.joiner.c_str()};
  config.tokens = files.tokens.c_str();
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  return config;
}

Result<void> check_keyword_text(std::string_view keywords, std::string_view token_table) {
  std::unordered_set<std::string> symbols;
  // Each table line's first field, up to a space or tab, is a symbol; for example, "Y 2" gives
  // "Y".
  for (std::string_view line : lines_of(token_table)) {
    if (line.empty()) continue;
    const std::size_t space = line.find_first_of(" \t");
    symbols.insert(as_symbol(line.substr(0, space)));
  }
  for (std::string_view line : lines_of(keywords)) {
    bool any = false;
    std::size_t at = 0;
    while (at < line.size()) {
      // Words are split at spaces, tabs and carriage returns.
      const std::size_t start = line.find_first_not_of(" \t\r", at);
      if (start == std::string_view::npos) break;
      std::size_t end = line.find_first_of(" \t\r", start);
      if (end == std::string_view::npos) end = line.size();
      const std::string_view word = line.substr(start, end - start);
      at = end;
      // The table lookup comes before the prefix rules, so a table symbol starting with "@", ":"
      // or "#" counts as a token.
      if (symbols.contains(as_symbol(word))) {
        any = true;
      } else if (word.front() == '@') {
        // the label: any text
      } else if ((word.front() == ':' || word.front() == '#') && reads_as_number(word.substr(1))) {
        // a boost or a threshold
      } else {
        return fail("the spotter's token table has no \"" + std::string(word) + "\" (keyword line \"" +
                    std::string(line) + "\")");
      }
    }
    // Every line, even an empty one, must hold at least one table token; labels and settings alone
    // don't count.
    if (!any) return fail("the keyword line \"" + std::string(line) + "\" holds no token");
  }
  return {};
}

Result<std::unique_ptr<Spotter>> load_spotter(const SpotterFiles& files, const SpotterSettings& settings,
                                              const std::string& keywords) {
  Result<std::string> table = read_file_bytes(files.tokens);
  if (!table) return fail_with(std::move(table.error()), std::string(kSpotterNotLoaded));
  // The check runs before creation, so bad keyword text ends in an error here rather than reaching
  // the library.
  if (Result<void> checked = check_keyword_text(keywords, *table); !checked)
    return fail_with(std::move(checked.error()), std::string(kSpotterNotLoaded));

  auto config = zeroed<SherpaOnnxKeywordSpotterConfig>();
  // The features are at 16 kHz with 80 dimensions.
  config.feat_config = {16000, 80};
  config.model_config = transducer_config(files);
  config.max_active_paths = settings.paths;
  config.keywords_score = settings.score;
  config.keywords_threshold = settings.threshold;
  config.num_trailing_blanks = 1;
  // The buffer borrows keywords, which stays alive for this call.
  config.keywords_buf = keywords.c_str();
  config.keywords_buf_size = static_cast<int32_t>(keywords.size());
  const SherpaOnnxKeywordSpotter* spotter = nullptr;
  // Exceptions from creation become the same error, with the exception's message as its cause when
  // it has one.
  try {
    spotter = SherpaOnnxCreateKeywordSpotter(&config);
  } catch (const std::exception& e) {
    return fail_with(Error(e.what()), std::string(kSpotterNotLoaded));
  } catch (...) {
    return fail(std::string(kSpotterNotLoaded));
  }
  if (!spotter) return fail(std::string(kSpotterNotLoaded));
  return std::unique_ptr<Spotter>(std::make_unique<SherpaSpotter>(spotter));
}

}  // namespace morvel::wake
