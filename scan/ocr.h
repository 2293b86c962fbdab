// Text recognition: finds the text printed or written in a photo (signs,
// receipts, whiteboards, labels) so that search can match it, with the two
// models of the model group "text": a detector that marks where text is and
// a line recogniser that reads one region at a time, whose class numbers the
// character dictionary turns into characters.
//
//   MORVEL_TRY(OcrEngine engine, load_ocr_engine(models));                // once per text pass
//   MORVEL_TRY(PhotoText text, recognise_photo_text(engine, photo));     // on many workers at once
//
// Each session serves one worker at a time behind its own lock, held only
// while the input tensor is made, the model runs and its output is copied:
// decoding, resizing, finding regions and reading lines run in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "scan/heic.h"
#include "scan/ocr_detect.h"
#include "scan/runner.h"
#include "scan/runtime.h"

namespace morvel::scan {

inline constexpr std::string_view kTextDetectorFile = "ppocr-v4-detect.onnx";
inline constexpr std::string_view kTextRecogniserFile = "ppocr-v4-recognise.onnx";
inline constexpr std::string_view kCharacterDictionaryFile = "ppocr-keys-v1.txt";

// Made once per text pass and shared by reference with its workers; the
// class table is only read. Moving it moves no session or lock.
struct OcrEngine {
  // Class 0 is the empty text (the CTC blank), classes 1 to N are the
  // dictionary's lines in file order, class N + 1 is a single space.
  std::vector<std::string> classes;
  std::unique_ptr<LockedSession> detector;
  std::unique_ptr<LockedSession> recogniser;
};

// What was read in one photo.
struct PhotoText {
  std::string text;        // the kept lines, largest region first, joined by "\n"
  uint32_t lines = 0;      // how many lines were kept
  float confidence = 0;    // their mean confidence; 0 without lines
};

// The class table of a dictionary's text: split at "\n", each line without
// its trailing "\r" and "\n" (a line holding a space keeps it), a blank line
// kept as an empty class, no empty class after a final "\n"; between the
// blank and the space.
std::vector<std::string> character_classes(std::string_view dictionary);

// Loads the detector, the dictionary and the recogniser from the models
// folder, checking first that each of the three files is there, in that
// order: "the text detection model is not present", "the text recognition
// model is not present", "the character dictionary is not present". Then
// the session set-up's own errors, "loading detector {path}", "reading the
// character dictionary {path}" (a file that is not UTF-8 counts as
// unreadable), "loading recogniser {path}". A recogniser whose class count
// is fixed in the model and differs from the dictionary's is refused with
// "the model has {} classes and the dictionary has {}: they are not a
// pair"; one whose count is open is checked at every run instead.
Result<OcrEngine> load_ocr_engine(const std::filesystem::path& models);

// Reads the text of one photo of the text pass's batch: its capture
// metadata for the orientation, the photo decoded upright, then its text.
// Fails with the metadata or decoding error unchanged, or when the detector
// or the recogniser cannot be run or gives what cannot be read; a region
// whose cut is empty is passed over. Safe on many threads at once.
Result<PhotoText> recognise_photo_text(const OcrEngine& engine, const PendingPhoto& photo);

}  // namespace morvel::scan
