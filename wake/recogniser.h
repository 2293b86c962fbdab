// sherpa-onnx's streaming recogniser on the spotter's own transducer, used by
// enrolment to learn which pieces the spotter hears when the user says the
// phrase.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "wake/spotter.h"

struct SherpaOnnxOnlineRecognizer;

namespace morvel::wake {

class Recogniser {
 public:
  // Modified beam search over 4 paths, endpoints off. Error: "the spotter's
  // model would not load".
  static Result<Recogniser> load(const SpotterFiles& files);

  // The result's JSON text for a whole take (followed by 1 s of silence);
  // nothing when the library gives none.
  std::optional<std::string> recognise(std::span<const float> take) const;

 private:
  struct Destroy {
    void operator()(const SherpaOnnxOnlineRecognizer* r) const;
  };
  explicit Recogniser(const SherpaOnnxOnlineRecognizer* r) : recogniser_(r) {}
  std::unique_ptr<const SherpaOnnxOnlineRecognizer, Destroy> recogniser_;
};

// The take's piece text: the result's tokens, a leading space written as the
// word mark, joined by single spaces. Nothing when the JSON does not read.
std::optional<std::string> pieces_of_result(std::string_view json);

}  // namespace morvel::wake
