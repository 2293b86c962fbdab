// Test photos: files written by ImageMagick, and the few containers built
// by hand where a test needs bytes no encoder writes (a header claiming a
// huge size, EXIF in a chosen place).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"

namespace morvel::scan::testing {

// Runs the program (argv[0], a full path) with its arguments; fails the
// test when it fails.
inline void run_program(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  auto out = p->read_all(std::chrono::seconds(120));
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->status.success()) << out->err;
}

// Runs ImageMagick's convert with the arguments; fails the test when it fails.
inline void magick(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/convert");
  run_program(std::move(args));
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void put_be16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }

// One PNG chunk with its length and CRC.
inline std::vector<uint8_t> png_chunk(std::string_view type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> chunk;
  put_be32(chunk, static_cast<uint32_t>(data.size()));
  append(chunk, type);
  append(chunk, data);
  const uLong crc = crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  put_be32(chunk, static_cast<uint32_t>(crc));
  return chunk;
}

// A PNG of the signature, an RGB IHDR of the given size, an empty IDAT and
// IEND: a header that claims a size without any pixels.
inline std::vector<uint8_t> png_header_only(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png;
  append(png, std::string_view("\x89PNG\r\n\x1A\n", 8));
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  append(png, png_chunk("IHDR", ihdr));
  append(png, png_chunk("IDAT", {}));
  append(png, png_chunk("IEND", {}));
  return png;
}

// A photo whose pixels are given exactly, written losslessly by ImageMagick
// in the format the path's extension names.
inline void write_rgb(const std::filesystem::path& path, uint32_t width, uint32_t height,
                      const std::vector<uint8_t>& rgb) {
  const auto raw = path.string() + ".rgb";
  write_bytes(raw, rgb);
  magick({"-size", std::to_string(width) + "x" + std::to_string(height), "-depth", "8", "rgb:" + raw,
          path.string()});
  std::filesystem::remove(raw);
}

}  // namespace morvel::scan::testing
