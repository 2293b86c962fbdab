// What the tests of the built decode helper share: the test files, each made
// the first time a test asks for it (by ImageMagick with heif-enc, or by
// libheif's own encoder), and starting and asking the helper.
#pragma once

#include <lcms2.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/testing/temp_dir.h"
#include "decode/testing/helper_process.h"

namespace morvel::decode::testing {

inline constexpr const char* kHelperBinary = MORVEL_DECODE_BINARY;

// The test files, in one folder for the test program's run.
class TestFiles {
 public:
  static TestFiles& get();
  std::string path(const std::string& name) const;

  std::string small();     // 64 × 32 of rgb(200, 100, 50), by heif-enc
  std::string photo();     // 4032 × 3024, red at the top to blue at the bottom, by heif-enc
  std::string wide();      // 5000 × 40, white to black, by heif-enc
  std::string jpeg();      // 64 × 32, a JPEG
  std::string cut();       // small() cut in the middle of its image data
  std::string overrun();   // small() whole, but its first coded unit claims more bytes than there are
  std::string huge();      // small() with every size box saying 25,000 × 20,000
  std::string sideways();  // marked 64 × 32 picture stored with orientation 6 (see the .cc)
  std::string clear();     // 16 × 16, colour everywhere but alpha 0
  std::string ten_bit();   // 16 × 16 at 10 bits a channel: rgb(800, 400, 200) of 1023
  std::string icc();       // a 32 × 16 table of colours with a Display P3 ICC profile
  std::string nclx();      // the same table told Display P3 by nclx codes

 private:
  TestFiles() = default;
  std::string made(const std::string& name, const std::function<Result<void>(const std::string&)>& make);

  morvel::testing::TempDir dir_;
  std::map<std::string, bool> made_;
};

// Display P3: its primaries, D65 and the sRGB curve. The caller closes it.
cmsHPROFILE p3_profile();

// The helper, started with these arguments; one that cannot start ends the test program.
HelperProcess start_helper(std::vector<std::string> args = {});
// One line asked and its answer read; a failure fails the test.
Answer ask(HelperProcess& helper, const std::string& line);

// Which of R, G, B is strongest.
int strongest(const std::vector<uint8_t>& px);

}  // namespace morvel::decode::testing
