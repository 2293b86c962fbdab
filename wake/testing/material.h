// Test material for the wake helper, made at test time: a SentencePiece
// model trained by spm_train on a small corpus, a stand-in spotter folder
// (a transducer written with python3-onnx whose speech yields chosen
// pieces, and the token table of the SentencePiece model), and the speech
// gate's models.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace morvel::wake::testing {

// Trains a SentencePiece model ("bpe.model" and "bpe.vocab" in `folder`) on
// a small corpus of wake phrases and requests: "unigram" or "bpe".
Result<void> train_piece_model(const std::filesystem::path& folder, const std::string& type = "unigram");

// The pieces sentencepiece's own encoder (spm_encode) gives for `text` with
// the model at `model`.
Result<std::vector<std::string>> spm_encode(const std::filesystem::path& model, const std::string& text);

// Writes the stand-in transducer and "tokens.txt" into `folder`, from the
// vocabulary beside the piece model in the same folder: speech yields
// `pieces` (as the vocabulary spells them).
Result<void> make_stand_in_spotter(const std::filesystem::path& folder, const std::vector<std::string>& pieces);

// A models folder for listening: the spotter folder "kws-gigaspeech-3.3M"
// (piece model, stand-in transducer speaking `pieces`) and "silero-vad.onnx"
// (the published legacy model, or the energy stand-in when `energy_gate`).
Result<void> make_models_folder(const std::filesystem::path& models, const std::vector<std::string>& pieces,
                                bool energy_gate = false);

}  // namespace morvel::wake::testing
