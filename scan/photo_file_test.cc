// Every reader of a photo file (the index pass, the text and faces passes'
// decode, a thumbnail made on request, the capture metadata) meets what the
// walk could not see coming: a FIFO under a photo's name, which must not hold
// a worker for good, and a file with more in it than its size said, which
// must not be read past what the decode budget reserved.
#include "scan/photo_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "core/testing/temp_dir.h"
#include "scan/decode.h"
#include "scan/decode_budget.h"
#include "scan/index.h"
#include "scan/metadata.h"
#include "scan/testing/images.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One reader of a photo, as its pass calls it: its error's text, or "" when
// it read the file without one.
struct Reader {
  const char* name;
  std::string (*read)(const fs::path& photo, const fs::path& cache);
};

template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? "" : r.error().text();
}

const Reader kReaders[] = {
    {"the index pass",
     [](const fs::path& p, const fs::path& cache) {
       PendingPhoto photo;
       photo.id = 1;
       photo.path = p.string();
       PassFileSystems file_systems;
       return error_of(analyse_photo(photo, cache, nullptr, file_systems));
     }},
    {"the text and faces passes", [](const fs::path& p, const fs::path&) { return error_of(decode_photo(p, 1)); }},
    {"a thumbnail on request",
     [](const fs::path& p, const fs::path&) { return error_of(decode_photo_for_width(p, 1, 360)); }},
};

// Runs the read; one that still waits after a long while is let go by a
// writer opening the FIFO, and counts as having hung.
std::optional<std::string> read_without_hanging(const fs::path& fifo, const std::function<std::string()>& read) {
  auto reading = std::async(std::launch::async, read);
  if (reading.wait_for(15s) == std::future_status::ready) return reading.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  reading.wait();
  return std::nullopt;
}

TEST(PhotoFileReaders, AFifoUnderAPhotosNameIsRefusedAtOnce) {
  morvel::testing::TempDir dir;
  const fs::path fifo = dir.path() / "a.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const uint64_t held_before = decode_budget().in_use();
  for (const Reader& reader : kReaders) {
    auto error = read_without_hanging(fifo, [&] { return reader.read(fifo, dir.path() / "cache"); });
    ASSERT_TRUE(error) << reader.name << " waited on a FIFO nobody writes";
    EXPECT_NE(error->find("opening " + fifo.string() + ": it is not a regular file"), std::string::npos)
        << reader.name << ": " << *error;
  }
  // The metadata of a FIFO is what a missing file gives: the walk's time.
  auto captured = read_without_hanging(
      fifo, [&] { return std::to_string(read_capture_metadata(fifo, 5'000'000'000).captured_at); });
  ASSERT_TRUE(captured) << "reading the capture metadata waited on a FIFO nobody writes";
  EXPECT_EQ(*captured, "5");
  EXPECT_EQ(decode_budget().in_use(), held_before);
}

// A file in /proc says it has no bytes and holds some: to a reader it is a
// file that grew after it was opened.
TEST(PhotoFileReaders, AFileWithMoreThanItsSizeIsNotReadOnButTriedAgain) {
  morvel::testing::TempDir dir;
  const fs::path grew = "/proc/self/status";
  struct stat st {};
  ASSERT_EQ(::stat(grew.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 0) << "the stand-in for a file that grew says it is empty";
  const uint64_t held_before = decode_budget().in_use();
  for (const Reader& reader : kReaders) {
    const std::string error = reader.read(grew, dir.path() / "cache");
    EXPECT_NE(error.find(grew.string() + ": " + std::string(kGrewWhileRead)), std::string::npos)
        << reader.name << ": " << error;
  }
  EXPECT_EQ(decode_budget().in_use(), held_before);
}

// A row the walk set aside carries a name that is no path; a file of that
// name in the working folder is never read in its photo's stead.
TEST(PhotoFileReaders, ANameThatIsNoAbsolutePathIsRefused) {
  morvel::testing::TempDir dir;
  struct BackToCwd {
    fs::path cwd = fs::current_path();
    ~BackToCwd() { fs::current_path(cwd); }
  } back;
  fs::current_path(dir.path());
  testing::magick({"-size", "64x48", "xc:red", (dir.path() / "photo.jpg").string()});
  fs::rename(dir.path() / "photo.jpg", dir.path() / "set-aside:7");
  for (const Reader& reader : kReaders) {
    const std::string error = reader.read("set-aside:7", dir.path() / "cache");
    EXPECT_NE(error.find("set-aside:7: it is not an absolute path"), std::string::npos) << reader.name << ": " << error;
  }
}

}  // namespace
}  // namespace morvel::scan
