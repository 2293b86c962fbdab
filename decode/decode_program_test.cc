// The built morvel-decode, run as the agent runs it, on files made here by
// ImageMagick with heif-enc and by libheif's own encoder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <lcms2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "decode/heif_ptr.h"
#include "decode/testing/heic_writer.h"
#include "decode/testing/helper_process.h"

namespace morvel::decode {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::HelperProcess;
using testing::Picture;
using testing::request_line;

constexpr const char* kHelper = MORVEL_DECODE_BINARY;

Result<void> run_tool(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  MORVEL_TRY(Process p, Process::spawn(o));
  MORVEL_TRY(ProcessOutput out, p.read_all(180s));
  if (!out.status.success()) return fail(o.argv[0] + " failed: " + out.status.text() + ": " + out.err);
  return {};
}

// A picture drawn by ImageMagick and encoded by heif-enc.
Result<void> magick_heic(const std::string& path, const std::string& size, const std::string& image) {
  const std::string png = path + ".png";
  MORVEL_TRY_VOID(run_tool({"/usr/bin/convert", "-size", size, "-depth", "8", image, "PNG24:" + png}));
  MORVEL_TRY_VOID(run_tool({"/usr/bin/heif-enc", "-q", "60", "-o", path, png}));
  std::filesystem::remove(png);
  return {};
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void put_be32(std::string& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
}

// A picture 64 × 32: its first 8 columns red, the first 8 rows of the rest
// green, everything else blue.
Picture marked_picture() {
  Picture p = testing::solid_picture(64, 32, {0, 0, 255});
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      uint8_t* px = p.at(x, y);
      if (x < 8) px[0] = 255, px[2] = 0;
      else if (y < 8) px[1] = 255, px[2] = 0;
    }
  return p;
}

// Eight patches of 8 × 8 in a 32 × 16 table, in colours a wide-gamut profile
// moves well away from their sRGB reading.
Picture colour_table() {
  const uint8_t colours[8][3] = {{200, 50, 50}, {50, 200, 50}, {50, 50, 200}, {180, 180, 60},
                                 {128, 128, 128}, {230, 120, 40}, {40, 160, 200}, {250, 250, 250}};
  Picture p = testing::solid_picture(32, 16, {0, 0, 0});
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 32; ++x) std::memcpy(p.at(x, y), colours[(y / 8) * 4 + x / 8], 3);
  return p;
}

// Display P3: its primaries, D65 and the sRGB curve.
cmsHPROFILE p3_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return profile;
}

std::vector<uint8_t> p3_icc() {
  cmsHPROFILE profile = p3_profile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// The files every test may ask for, each made the first time it is asked
// for, in one folder for the test program's run.
class Files {
 public:
  static Files& get() {
    static Files files;
    return files;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

  std::string small() {
    return made("small.heic", [](const std::string& p) { return magick_heic(p, "64x32", "xc:rgb(200,100,50)"); });
  }
  std::string photo() {
    return made("photo.heic", [](const std::string& p) { return magick_heic(p, "4032x3024", "gradient:red-blue"); });
  }
  std::string wide() {
    return made("wide.heic", [](const std::string& p) { return magick_heic(p, "5000x40", "gradient:white-black"); });
  }
  std::string jpeg() {
    return made("photo.jpg", [](const std::string& p) {
      return run_tool({"/usr/bin/convert", "-size", "64x32", "xc:rgb(200,100,50)", p});
    });
  }
  // Cut in the middle of its image data: the item reaches past the end.
  std::string cut() {
    const std::string whole = small();
    return made("cut.heic", [&](const std::string& p) -> Result<void> {
      std::string b = read_file(whole);
      const auto mdat = b.find("mdat");
      if (mdat == std::string::npos) return fail("no mdat box");
      write_file(p, b.substr(0, mdat + 4 + (b.size() - mdat - 4) / 2));
      return {};
    });
  }
  // Whole, but its first coded unit claims more bytes than the image holds.
  std::string overrun() {
    const std::string whole = small();
    return made("overrun.heic", [&](const std::string& p) -> Result<void> {
      std::string b = read_file(whole);
      const auto mdat = b.find("mdat");
      if (mdat == std::string::npos) return fail("no mdat box");
      put_be32(b, mdat + 4, 0x00100000);
      write_file(p, b);
      return {};
    });
  }
  // The small file with every size box saying 25,000 × 20,000.
  std::string huge() {
    const std::string whole = small();
    return made("huge.heic", [&](const std::string& p) -> Result<void> {
      std::string b = read_file(whole);
      std::size_t patched = 0;
      for (auto at = b.find("ispe"); at != std::string::npos; at = b.find("ispe", at + 4), ++patched) {
        put_be32(b, at + 8, 25000);
        put_be32(b, at + 12, 20000);
      }
      if (patched == 0) return fail("no ispe box");
      write_file(p, b);
      return {};
    });
  }
  std::string sideways() {
    return made("sideways.heic", [](const std::string& p) {
      testing::HeicOptions o;
      o.orientation = 6;
      return testing::write_heic(p, marked_picture(), o);
    });
  }
  // Colour everywhere, but alpha 0.
  std::string clear() {
    return made("clear.heic", [](const std::string& p) {
      Picture rgba{16, 16, true, {}};
      for (int i = 0; i < 16 * 16; ++i) rgba.pixels.insert(rgba.pixels.end(), {200, 100, 50, 0});
      return testing::write_heic(p, rgba);
    });
  }
  // 10 bits a channel: rgb(800, 400, 200) of 1023.
  std::string ten_bit() {
    return made("ten-bit.heic", [](const std::string& p) {
      testing::HeicOptions o;
      o.ten_bit = true;
      return testing::write_heic(p, testing::solid_picture(16, 16, {200, 100, 50}), o);
    });
  }
  std::string icc() {
    return made("icc.heic", [](const std::string& p) {
      testing::HeicOptions o;
      o.icc = p3_icc();
      return testing::write_heic(p, colour_table(), o);
    });
  }
  // Display P3 told by nclx codes: primaries 12, the sRGB transfer.
  std::string nclx() {
    return made("nclx.heic", [](const std::string& p) {
      testing::HeicOptions o;
      o.nclx = testing::Nclx{12, 13, 6};
      return testing::write_heic(p, colour_table(), o);
    });
  }

 private:
  std::string made(const std::string& name, const std::function<Result<void>(const std::string&)>& make) {
    const std::string p = dir_.file(name);
    if (done_.emplace(name, true).second) {
      auto r = make(p);
      if (!r) ADD_FAILURE() << "making " << name << ": " << r.error().text();
    }
    return p;
  }
  morvel::testing::TempDir dir_;
  std::map<std::string, bool> done_;
};

HelperProcess start_helper(std::vector<std::string> args = {}) {
  auto h = HelperProcess::start(kHelper, std::move(args));
  EXPECT_TRUE(h) << h.error().text();
  return std::move(*h);
}

Answer ask(HelperProcess& helper, const std::string& line) {
  auto a = helper.ask(line);
  EXPECT_TRUE(a) << a.error().text();
  return a ? *a : Answer{};
}

// Which of R, G, B is strongest.
int strongest(const std::vector<uint8_t>& px) {
  return px[0] >= px[1] && px[0] >= px[2] ? 0 : (px[1] >= px[2] ? 1 : 2);
}

TEST(ProbeTest, SaysHeicDecodesWithoutReadingStandardInput) {
  // Standard input is a file whose offset the child would move by reading.
  const std::string input = Files::get().path("probe-input");
  write_file(input, "{\"path\":\"/x\"}\n");
  int saved = ::dup(STDIN_FILENO);
  int file = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  ::dup2(file, STDIN_FILENO);
  SpawnOptions o;
  o.argv = {kHelper, "--probe"};
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(p) << p.error().text();
  auto out = p->read_all(60s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, "{\"heic\":true}\n");
  EXPECT_EQ(out->err, "");
  EXPECT_TRUE(out->status.success()) << out->status.text();
  EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 0) << "the probe read standard input";
  ::close(file);
}

TEST(ProbeTest, OnlyTheFirstArgumentChoosesTheProbe) {
  HelperProcess helper = start_helper({"x", "--probe"});
  Answer a = ask(helper, request_line(Files::get().small(), 4096));
  EXPECT_TRUE(a.ok()) << a.line;
  EXPECT_EQ(a.width(), 64u);
}

TEST(DecodeProgramTest, LinesThatAreNotOneJsonValueGetNoAnswer) {
  HelperProcess helper = start_helper();
  ASSERT_TRUE(helper.send("\nhello\n{\"path\":\"a\"} x\n" + request_line(Files::get().small(), 4096)));
  helper.process().close_stdin();
  auto first = helper.read_answer();
  ASSERT_TRUE(first && *first) << (first ? "no answer" : first.error().text());
  EXPECT_EQ((*first)->line, "{\"height\":32,\"longest\":64,\"ok\":true,\"width\":64}");
  EXPECT_EQ((*first)->pixel(10, 10), (std::vector<uint8_t>{200, 100, 50}));
  auto next = helper.read_answer();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next) << "an answer to a line that is not JSON: " << (*next)->line;
  EXPECT_TRUE(helper.process().wait().success());
}

TEST(DecodeProgramTest, MaxIsReadByItsRules) {
  // The picture is 5000 × 40, so every max shows in the frame's width.
  const std::string path = proto::json_text(Files::get().wide());
  struct Case {
    std::string max;  // JSON text of "max", or empty for none
    uint32_t width;
  };
  const std::vector<Case> cases = {{"", 4096},    {"0", 1},       {"100000", 4096}, {"-5", 4096},
                                   {"2048.0", 4096}, {"1e3", 4096}, {"\"2048\"", 4096}, {"1000", 1000}};
  HelperProcess helper = start_helper();
  for (const auto& c : cases) {
    const std::string line = "{\"path\":" + path + (c.max.empty() ? "" : ",\"max\":" + c.max) + "}\n";
    Answer a = ask(helper, line);
    ASSERT_TRUE(a.ok()) << line << a.line;
    EXPECT_EQ(a.width(), c.width) << line;
    EXPECT_EQ(a.longest(), 5000u) << line;
    EXPECT_EQ(a.frame.size(), std::size_t{a.width()} * a.height() * 3) << line;
  }
}

TEST(DecodeProgramTest, FailuresAreAnsweredWithTheirTextAndTheHelperGoesOn) {
  Files& f = Files::get();
  // A NUL ends the path early only for a reader that cuts it there; the file
  // before it is real and must not be decoded.
  const std::string with_nul = proto::json_text(f.small() + std::string(1, '\0') + "x");
  std::filesystem::create_directories(f.path("folder"));
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"max\":100}", "not a file path"},
      {"{\"path\":5}", "not a file path"},
      {"{\"path\":\"\"}", "not a file path"},
      {"{\"path\":" + with_nul + "}", "not a file path"},
      {request_line(f.path("missing.heic"), 100), "ImageIO could not open it"},
      {request_line(f.path("folder"), 100), "ImageIO could not open it"},
      {request_line(f.jpeg(), 100), "ImageIO could not open it"},
      {request_line(f.cut(), 100), "ImageIO could not open it"},
      {request_line(f.overrun(), 100), "ImageIO could not decode it"},
      {request_line(f.huge(), 100), "ImageIO decoded it to 25000x20000"},
  };
  HelperProcess helper = start_helper();
  for (const auto& c : cases) {
    std::string line = c.line.ends_with('\n') ? c.line : c.line + "\n";
    Answer a = ask(helper, line);
    EXPECT_EQ(a.line, "{\"error\":" + proto::json_text(c.error) + ",\"ok\":false}") << line;
  }
  // Still serving.
  EXPECT_TRUE(ask(helper, request_line(f.small(), 100)).ok());
}

TEST(DecodeProgramTest, APhotoIsScaledToMaxAndKeepsItsStoredSize) {
  HelperProcess helper = start_helper();
  Answer a = ask(helper, request_line(Files::get().photo(), 2048));
  ASSERT_EQ(a.line, "{\"height\":1536,\"longest\":4032,\"ok\":true,\"width\":2048}");
  ASSERT_EQ(a.frame.size(), 2048u * 1536 * 3);
  // The gradient runs from red at the top to blue at the bottom.
  EXPECT_EQ(strongest(a.pixel(1000, 2)), 0);
  EXPECT_EQ(strongest(a.pixel(1000, 1533)), 2);
}

TEST(DecodeProgramTest, ASidewaysPhotoIsTurnedUpright) {
  HelperProcess helper = start_helper();
  Answer a = ask(helper, request_line(Files::get().sideways(), 4096));
  // Stored 64 × 32 and turned a quarter clockwise.
  ASSERT_EQ(a.line, "{\"height\":64,\"longest\":64,\"ok\":true,\"width\":32}");
  EXPECT_EQ(strongest(a.pixel(16, 3)), 0) << "the first stored column (red) is the top";
  EXPECT_EQ(strongest(a.pixel(29, 40)), 1) << "the first stored row (green) is the right side";
  EXPECT_EQ(strongest(a.pixel(5, 40)), 2);
}

TEST(DecodeProgramTest, TransparentPartsComeOutBlack) {
  HelperProcess helper = start_helper();
  Answer a = ask(helper, request_line(Files::get().clear(), 4096));
  ASSERT_TRUE(a.ok()) << a.line;
  EXPECT_EQ(a.frame, std::string(16 * 16 * 3, '\0'));
}

TEST(DecodeProgramTest, TenBitsAChannelComeOutAsEight) {
  HelperProcess helper = start_helper();
  Answer a = ask(helper, request_line(Files::get().ten_bit(), 4096));
  ASSERT_EQ(a.frame.size(), 16u * 16 * 3) << a.line;
  for (uint32_t i : {0u, 7u, 15u}) {
    const auto px = a.pixel(i, i);
    EXPECT_NEAR(px[0], 200, 2);
    EXPECT_NEAR(px[1], 100, 2);
    EXPECT_NEAR(px[2], 50, 2);
  }
}

// libheif's own decoding of the file, as RGB with no colour management.
std::vector<uint8_t> plain_decode(const std::string& path) {
  HeifPtr<heif_context> ctx(heif_context_alloc());
  heif_image_handle* raw_handle = nullptr;
  heif_image* raw_image = nullptr;
  if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok ||
      heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok)
    return {};
  HeifPtr<heif_image_handle> handle(raw_handle);
  if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
      heif_error_Ok)
    return {};
  HeifPtr<heif_image> image(raw_image);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  std::vector<uint8_t> rgb;
  for (int y = 0; y < h; ++y) rgb.insert(rgb.end(), plane + y * stride, plane + y * stride + w * 3);
  return rgb;
}

TEST(DecodeProgramTest, ColourIsBroughtToSrgbFromTheFilesProfile) {
  struct Case {
    const char* what;
    std::string path;
  };
  const std::vector<Case> cases = {{"ICC profile", Files::get().icc()}, {"nclx primaries", Files::get().nclx()}};
  cmsHPROFILE p3 = p3_profile();
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM to_srgb = cmsCreateTransform(p3, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  HelperProcess helper = start_helper();
  for (const auto& c : cases) {
    const std::vector<uint8_t> source = plain_decode(c.path);
    ASSERT_EQ(source.size(), 32u * 16 * 3) << c.what;
    std::vector<uint8_t> expected(source.size());
    cmsDoTransform(to_srgb, source.data(), expected.data(), 32 * 16);

    Answer a = ask(helper, request_line(c.path, 4096));
    ASSERT_EQ(a.frame.size(), expected.size()) << c.what << ": " << a.line;
    int moved = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR(int(uint8_t(a.frame[i])), int(expected[i]), 2) << c.what << ", byte " << i;
      moved = std::max(moved, std::abs(int(expected[i]) - int(source[i])));
    }
    EXPECT_GT(moved, 10) << c.what << ": the profile should move some colours well away";
  }
  cmsDeleteTransform(to_srgb);
  cmsCloseProfile(srgb);
  cmsCloseProfile(p3);
}

TEST(DecodeProgramTest, LineEndsAndTheEndOfInput) {
  // "\r\n" ends a line; the last line has no "\n"; input then closes.
  HelperProcess helper = start_helper();
  const std::string small = Files::get().small();
  std::string first = request_line(small, 10);
  first.insert(first.size() - 1, "\r");
  std::string last = request_line(small, 20);
  last.pop_back();
  ASSERT_TRUE(helper.send(first + last));
  helper.process().close_stdin();
  std::vector<uint32_t> widths;
  for (;;) {
    auto a = helper.read_answer();
    ASSERT_TRUE(a) << a.error().text();
    if (!*a) break;
    widths.push_back((*a)->width());
  }
  EXPECT_EQ(widths, (std::vector<uint32_t>{10, 20}));
  ExitStatus status = helper.process().wait();
  EXPECT_TRUE(status.success()) << status.text();
}

TEST(DecodeProgramTest, AReaderThatLeavesEarlyEndsTheHelperWithStatusZero) {
  // The frame (4096 × 33 × 3 bytes) is far more than the pipe holds, and the
  // reader takes 10 bytes of it before it goes.
  SpawnOptions o;
  o.argv = {"/bin/bash", "-c", "printf '%s' \"$1\" | \"$0\" | head -c 10 > /dev/null; echo \"${PIPESTATUS[1]}\"",
            kHelper, request_line(Files::get().wide(), 4096)};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  auto out = p->read_all(120s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, "0\n") << "the helper's status; 141 would be SIGPIPE";
}

}  // namespace
}  // namespace morvel::decode
