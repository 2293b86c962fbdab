// The faces step of the indexing cycle with stand-in face models and the
// real runtime: a faces pass that gives way to a wake regroups only once a
// later run ends it.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/index/cycle_fixture.h"
#include "db/folders.h"
#include "db/settings.h"
#include "scan/testing/face_models.h"
#include "scan/testing/images.h"
#include "scan/testing/runtime_fixture.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

class FacesCycleTest : public CycleFixture {
 protected:
  void SetUp() override {
    scan::testing::models_with_runtime();  // the real runtime, loaded for this process
    CycleFixture::SetUp();
    config.models = scan::testing::face_models_folder(dir.path(), "detector", "recogniser");
    ASSERT_TRUE(db::set_setting(conn, db::kFacesFind, "1"));
  }
  size_t logged(const std::string& message) {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.starts_with(message);
    return n;
  }
};

// Regrouping every face takes long on a large library, and the wake the pass
// gave way to would wait for it: a pass that gave way with photos still to do
// leaves it to the run that ends the pass.
TEST_F(FacesCycleTest, APassThatGaveWayRegroupsOnlyOnceItEnds) {
  const fs::path lib = dir.path() / "lib";
  fs::create_directories(lib);
  ASSERT_TRUE(db::add_folder(conn, lib));
  constexpr int kPhotos = 80;  // more than a batch
  scan::testing::squares_photo(dir.path() / "face.png", "640x480", {{64, 96, 32}});
  const auto face = scan::testing::read_bytes(dir.path() / "face.png");
  for (int i = 0; i < kPhotos; ++i) {
    auto copy = face;
    copy.push_back(static_cast<uint8_t>(i));  // after the picture's end: a file of its own
    scan::testing::write_bytes(lib / (std::to_string(i) + ".png"), copy);
  }

  control.wake_waiting = [this] { return phase.get() == Phase::Faces; };  // a wake comes once faces are looked for
  ASSERT_TRUE(cycle(true));
  const std::string faced = "SELECT count(*) FROM photo WHERE faced_at IS NOT NULL";
  ASSERT_GT(count(faced), 0);
  ASSERT_LT(count(faced), kPhotos) << "the pass did not give way";
  EXPECT_EQ(logged("grouped faces"), 0u);

  control.wake_waiting = nullptr;
  ASSERT_TRUE(cycle(false));
  EXPECT_EQ(count(faced), kPhotos);
  EXPECT_EQ(logged("grouped faces"), 1u);
}

}  // namespace
}  // namespace morvel::agent
