/*
 * Builds the decode tests' input files on demand in one temporary folder per test program, and
 * wraps starting and asking the helper so that failures become gtest failures. Each TestFiles
 * accessor passes a name and a maker to made(), which records the name in made_ before running the
 * maker. A file is therefore attempted at most once per run, and its path is returned whether or
 * not making it succeeded. cut(), overrun() and huge() call small() first and rewrite a copy of
 * its bytes. The ones written with write_heic and the colour_table() pictures use p3_profile() for
 * the ICC case.
 */
#include "decode/testing/program_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/process.h"
#include "core/testing/run_tool.h"
#include "decode/testing/heic_writer.h"

namespace morvel::decode::testing {
namespace {

using namespace std::chrono_literals;

using morvel::testing::run_tool;

// A picture drawn by ImageMagick and encoded by heif-enc.
Result<void> magick_heic(const std::string& path, const std::string& size, const std::string& image) {
  // The PNG sits beside the target under the same name plus ".png", and is removed once heif-enc
  // has read it.
  const std::string png = path + ".png";
  MORVEL_TRY_VOID(run_tool({"/usr/bin/convert", "-size", size, "-depth", "8", image, "PNG24:" + png}));
  MORVEL_TRY_VOID(run_tool({"/usr/bin/heif-enc", "-q", "60", "-o", path, png}));
  std::filesystem::remove(png);
  return {};
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // An unreadable or missing file gives an empty string, so the patchers below then report "no
  // mdat box".
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes `v` big-endian over four bytes already in `b`; operator[] does no bounds check, so at + 4
// must not exceed b.size(). For example, 25000 is written as 00 00 61 A8.
void put_be32(std::string& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
}

// A picture 64 × 32: its first 8 columns red, the first 8 rows of the rest
// green, everything else blue.
Picture marked_picture() {
  // The x < 8 test comes first, so the red columns run the full height. For example, (3, 20) is
  // red, (20, 3) is green and (20, 20) stays blue.
  Picture p = solid_picture(64, 32, {0, 0, 255});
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
  Picture p = solid_picture(32, 16, {0, 0, 0});
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 32; ++x) std::memcpy(p.at(x, y), colours[(y / 8) * 4 + x / 8], 3);
  return p;
}

std::vector<uint8_t> p3_icc() {
  cmsHPROFILE profile = p3_profile();
  cmsUInt32Number size = 0;
  // The first call, with a null buffer, only reports the size needed; the second fills a buffer of
  // that size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

}  // namespace

cmsHPROFILE p3_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  // Parametric type 4 takes the five values in the order gamma, a, b, c, d. Inputs at or above d =
  // 0.04045 follow the power segment; inputs below it are scaled by 1/12.92.
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return profile;
}

TestFiles& TestFiles::get() {
  // The function-local static makes one TestFiles per test program, built on the first call. Its
  // folder lasts until the program exits, so later tests reuse files that earlier ones made.
  static TestFiles files;
  return files;
}

std::string TestFiles::path(const std::string& name) const { return dir_.file(name); }

std::string TestFiles::made(const std::string& name, const std::function<Result<void>(const std::string&)>& make) {
  const std::string p = dir_.file(name);
  // emplace reports a new key only the first time a name is seen. A maker that failed is therefore
  // not retried, and later callers get the path of a file that may not exist.
  if (made_.emplace(name, true).second) {
    auto r = make(p);
    if (!r) ADD_FAILURE() << "making " << name << ": " << r.error().text();
  }
  return p;
}

std::string TestFiles::small() {
  return made("small.heic", [](const std::string& p) { return magick_heic(p, "64x32", "xc:rgb(200,100,50)"); });
}

std::string TestFiles::photo() {
  return made("photo.heic", [](const std::string& p) { return magick_heic(p, "4032x3024", "gradient:red-blue"); });
}

std::string TestFiles::wide() {
  return made("wide.heic", [](const std::string& p) { return magick_heic(p, "5000x40", "gradient:white-black"); });
}

std::string TestFiles::jpeg() {
  return made("photo.jpg", [](const std::string& p) {
    return run_tool({"/usr/bin/convert", "-size", "64x32", "xc:rgb(200,100,50)", p});
  });
}

// Cut in the middle of its image data: the item reaches past the end.
std::string TestFiles::cut() {
  const std::string whole = small();
  return made("cut.heic", [&](const std::string& p) -> Result<void> {
    std::string b = read_file(whole);
    const auto mdat = b.find("mdat");
    if (mdat == std::string::npos) return fail("no mdat box");
    // Keeps everything up to and including the four letters "mdat", plus half of the bytes after
    // them. For example, with "mdat" at 100 in a 1000-byte file, 104 + 896 / 2 = 552 bytes are
    // kept.
    write_file(p, b.substr(0, mdat + 4 + (b.size() - mdat - 4) / 2));
    return {};
  });
}

// Whole, but its first coded unit claims more bytes than the image holds.
std::string TestFiles::overrun() {
  const std::string whole = small();
  return made("overrun.heic", [&](const std::string& p) -> Result<void> {
    std::string b = read_file(whole);
    const auto mdat = b.find("mdat");
    if (mdat == std::string::npos) return fail("no mdat box");
    // Overwrites the four bytes right after the "mdat" type, which are the first bytes of its
    // payload, with 0x00100000 (1,048,576).
    put_be32(b, mdat + 4, 0x00100000);
    write_file(p, b);
    return {};
  });
}

// The small file with every size box saying 25,000 × 20,000.
std::string TestFiles::huge() {
  const std::string whole = small();
  return made("huge.heic", [&](const std::string& p) -> Result<void> {
    std::string b = read_file(whole);
    std::size_t patched = 0;
    // Every occurrence of the four letters is patched, not only the first. Each width and height
    // is written at +8 and +12, past the 4-byte type and the box's 4 bytes of version and flags.
    for (auto at = b.find("ispe"); at != std::string::npos; at = b.find("ispe", at + 4), ++patched) {
      put_be32(b, at + 8, 25000);
      put_be32(b, at + 12, 20000);
    }
    if (patched == 0) return fail("no ispe box");
    write_file(p, b);
    return {};
  });
}

std::string TestFiles::sideways() {
  return made("sideways.heic", [](const std::string& p) {
    HeicOptions o;
    o.orientation = 6;
    return write_heic(p, marked_picture(), o);
  });
}

// Colour everywhere, but alpha 0.
std::string TestFiles::clear() {
  return made("clear.heic", [](const std::string& p) {
    Picture rgba{16, 16, true, {}};
    // 256 pixels of four bytes each (R, G, B, alpha) give 1024 bytes.
    for (int i = 0; i < 16 * 16; ++i) rgba.pixels.insert(rgba.pixels.end(), {200, 100, 50, 0});
    return write_heic(p, rgba);
  });
}

// 10 bits a channel: rgb(800, 400, 200) of 1023.
std::string TestFiles::ten_bit() {
  return made("ten-bit.heic", [](const std::string& p) {
    HeicOptions o;
    o.ten_bit = true;
    // The 8-bit values are given to the writer with ten_bit set. The header's expected 800, 400
    // and 200 are these values times 4.
    return write_heic(p, solid_picture(16, 16, {200, 100, 50}), o);
  });
}

std::string TestFiles::icc() {
  return made("icc.heic", [](const std::string& p) {
    HeicOptions o;
    o.icc = p3_icc();
    return write_heic(p, colour_table(), o);
  });
}

// Display P3 told by nclx codes: primaries 12, the sRGB transfer.
std::string TestFiles::nclx() {
  return made("nclx.heic", [](const std::string& p) {
    HeicOptions o;
    o.nclx = Nclx{12, 13, 6};
    return write_heic(p, colour_table(), o);
  });
}

HelperProcess start_helper(std::vector<std::string> args) {
  auto h = HelperProcess::start(kHelperBinary, std::move(args));
  if (!h) {
    // No test can go on without the helper.
    ADD_FAILURE() << h.error().text();
    // A return is not possible here: start_helper must hand back a HelperProcess, and there is
    // none.
    std::abort();
  }
  return std::move(*h);
}

Answer ask(HelperProcess& helper, const std::string& line) {
  auto a = helper.ask(line);
  EXPECT_TRUE(a) << a.error().text();
  // After a failed ask, the test carries on with an empty Answer once EXPECT_TRUE has recorded the
  // failure.
  return a ? *a : Answer{};
}

int strongest(const std::vector<uint8_t>& px) {
  // Ties go to the earlier channel. For example, {100, 100, 50} gives 0 and {10, 80, 80} gives 1.
  // `px` must hold at least three values.
  return px[0] >= px[1] && px[0] >= px[2] ? 0 : (px[1] >= px[2] ? 1 : 2);
}

}  // namespace morvel::decode::testing
