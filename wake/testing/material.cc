/*
 * Builds test models by running external tools. spm_train trains a SentencePiece model on the
 * fixed corpus, spm_encode turns text into pieces, and a python3 script writes the transducer and
 * token table from the trained vocabulary. make_models_folder chains these into a spotter folder
 * and adds the gate model, either a generated energy model or a copy of the legacy one.
 */
#include "wake/testing/material.h"

#include <fstream>
#include <sstream>

#include "core/process.h"

#include "core/testing/run_tool.h"
#include "voice/testing/material.h"

namespace morvel::wake::testing {
namespace {

using morvel::testing::run_tool;

// Upper case, as the spotter's vocabulary is.
constexpr const char* kCorpus[] = {
    "HEY MORVEL SHOW ME THE BEACH",
    "HEY THERE FRIEND",
    "HEY TAMWY WHAT IS ON TODAY",
    "HELLO THERE HOW ARE YOU",
    "SHOW ME PHOTOS OF THE DOG FROM LAST SUMMER",
    "FIND THE PICTURES OF MY FRIEND AT THE BEACH",
    "HEY MORVEL OPEN THE SETTINGS",
    "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG",
    "DON'T STOP THE MUSIC",
};

}  // namespace

// The vocabulary size of 60 may come out smaller, since hard_vocab_limit=false lets the corpus
// supply fewer pieces; the beginning and end-of-sentence ids are disabled.
Result<void> train_piece_model(const std::filesystem::path& folder, const std::string& type) {
  // The corpus and the model files land in folder, which is created first if needed.
  std::filesystem::create_directories(folder);
  const std::filesystem::path corpus = folder / "corpus.txt";
  {
    std::ofstream out(corpus);
    for (const char* line : kCorpus) out << line << "\n";
  }
  // Token 0 is the transducer's blank and 2 the unknown piece, as the
  // spotter's own vocabulary has them.
  return run_tool({"/usr/bin/spm_train", "--input=" + corpus.string(), "--model_prefix=" + (folder / "bpe").string(),
                   "--vocab_size=60", "--model_type=" + type, "--character_coverage=1.0",
                   "--user_defined_symbols=<blk>,<sos/eos>", "--unk_id=2", "--bos_id=-1", "--eos_id=-1",
                   "--hard_vocab_limit=false", "--minloglevel=2"});
}

Result<std::vector<std::string>> spm_encode(const std::filesystem::path& model, const std::string& text) {
  SpawnOptions options;
  // The model path goes on the command line and the text goes on standard input as one line.
  options.argv = {"/usr/bin/spm_encode", "--model=" + model.string()};
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  MORVEL_TRY(Process process, Process::spawn(options));
  MORVEL_TRY_VOID(process.write(text + "\n"));
  // Waits up to 60 s for the output; a nonzero exit returns the tool's stderr in the error.
  MORVEL_TRY(ProcessOutput output, process.read_all(std::chrono::seconds(60)));
  if (!output.status.success()) return fail("spm_encode failed: " + output.err);
  std::istringstream words(output.out);
  std::vector<std::string> pieces;
  // The pieces are the whitespace-separated words of stdout.
  for (std::string piece; words >> piece;) pieces.push_back(piece);
  return pieces;
}

Result<void> make_stand_in_spotter(const std::filesystem::path& folder, const std::vector<std::string>& pieces) {
  // The script reads bpe.vocab, so the piece model must already be trained in folder; each piece
  // becomes its own argument.
  std::vector<std::string> argv{"/usr/bin/python3", MORVEL_WAKE_TESTING_DIR "/make_transducer.py",
                                (folder / "bpe.vocab").string(), folder.string()};
  argv.insert(argv.end(), pieces.begin(), pieces.end());
  return run_tool(std::move(argv));
}

Result<void> make_models_folder(const std::filesystem::path& models, const std::vector<std::string>& pieces,
                                bool energy_gate) {
  const std::filesystem::path spotter = models / "kws-gigaspeech-3.3M";
  // The order matters: make_stand_in_spotter reads the vocabulary that train_piece_model writes.
  MORVEL_TRY_VOID(train_piece_model(spotter));
  MORVEL_TRY_VOID(make_stand_in_spotter(spotter, pieces));
  const std::filesystem::path gate = models / "silero-vad.onnx";
  if (energy_gate) return voice::testing::make_vad_model("energy", gate);
  std::error_code error;
  // Any earlier gate model is overwritten, so the folder can be rebuilt in place.
  std::filesystem::copy_file(MORVEL_SILERO_VAD_LEGACY, gate, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return fail_with(Error(error.message()), "copying the speech gate's model");
  return {};
}

}  // namespace morvel::wake::testing
