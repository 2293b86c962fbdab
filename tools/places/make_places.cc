// Builds the places table the agent reads with --places from the GeoNames
// list of populated places, the region names keyed "CC.code" and ICU's
// English country names:
//
//   make_places --cities DIR --regions DIR --out DIR
//
// DIR of --cities holds dist/cities500.txt and package.json, DIR of
// --regions admin1.json and package.json. Writes places.tsv (latitude,
// longitude, name, ASCII name when it differs, region, country, population,
// feature code, time zone; one place a line, tab-separated) and BUILD, whose
// "places.tsv " line names the sources, their versions and the table's
// SHA-256, so the agent names every photo again when any of them changes.
// Both files appear whole or not at all.
#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uvernum.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "make_places: " << message << "\n";
  std::exit(1);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// "name@version" from an npm package's package.json.
std::string package_id(const fs::path& folder) {
  auto json = nlohmann::json::parse(read_text(folder / "package.json"), nullptr, false);
  if (json.is_discarded() || !json.contains("name") || !json.contains("version"))
    die("no name and version in " + (folder / "package.json").string());
  return json["name"].get<std::string>() + "@" + json["version"].get<std::string>();
}

// "CC.code" to the region's name.
std::unordered_map<std::string, std::string> read_regions(const fs::path& file) {
  auto json = nlohmann::json::parse(read_text(file), nullptr, false);
  if (json.is_discarded() || !json.is_array()) die(file.string() + " is not a JSON array");
  std::unordered_map<std::string, std::string> regions;
  for (const auto& item : json)
    if (item.contains("code") && item.contains("name") && item["code"].is_string() && item["name"].is_string())
      regions.emplace(item["code"].get<std::string>(), item["name"].get<std::string>());
  return regions;
}

// The English name of a country code, from ICU; the code itself where ICU
// has none, so no place loses its country.
const std::string& country_name(std::map<std::string, std::string, std::less<>>& known, std::string_view code) {
  if (auto it = known.find(code); it != known.end()) return it->second;
  std::string name;
  if (!code.empty()) {
    icu::UnicodeString display;
    icu::Locale("", std::string(code).c_str()).getDisplayCountry(icu::Locale::getEnglish(), display);
    display.toUTF8String(name);
    if (name == code) std::cerr << "make_places: ICU has no English name for " << code << ", keeping the code\n";
  }
  return known.emplace(std::string(code), std::move(name)).first->second;
}

// Names in the table never hold the table's own separators.
void append_clean(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    die("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

void write_whole(const fs::path& path, std::string_view bytes) {
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) die("cannot write " + part.string());
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) die("cannot move " + part.string() + " into place: " + ec.message());
}

// The GeoNames columns this table takes (of 19, counted from 0).
enum Column { kName = 1, kAscii = 2, kLatitude = 4, kLongitude = 5, kFeature = 7, kCountry = 8, kAdmin1 = 10,
              kPopulation = 14, kZone = 17, kColumns = 19 };

std::string convert(std::string_view cities, const std::unordered_map<std::string, std::string>& regions,
                    size_t& rows, size_t& with_region) {
  std::map<std::string, std::string, std::less<>> countries;
  std::string out;
  out.reserve(cities.size() / 2);
  std::array<std::string_view, kColumns> col;
  std::string region_key;
  size_t number = 0;
  while (!cities.empty()) {
    const size_t end = cities.find('\n');
    std::string_view line = cities.substr(0, end);
    cities = end == std::string_view::npos ? std::string_view() : cities.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t n = 0;
    for (size_t start = 0; n < kColumns; ++n) {
      const size_t tab = line.find('\t', start);
      col[n] = line.substr(start, tab - start);
      if (tab == std::string_view::npos) {
        ++n;
        break;
      }
      start = tab + 1;
    }
    if (n < kZone + 1) die("cities500.txt line " + std::to_string(number) + " has " + std::to_string(n) + " columns");

    out.append(col[kLatitude]).push_back('\t');
    out.append(col[kLongitude]).push_back('\t');
    append_clean(out, col[kName]);
    out.push_back('\t');
    if (col[kAscii] != col[kName]) append_clean(out, col[kAscii]);
    out.push_back('\t');
    if (!col[kAdmin1].empty()) {
      region_key.assign(col[kCountry]).append(".").append(col[kAdmin1]);
      if (auto it = regions.find(region_key); it != regions.end()) {
        append_clean(out, it->second);
        ++with_region;
      }
    }
    out.push_back('\t');
    append_clean(out, country_name(countries, col[kCountry]));
    out.push_back('\t');
    out.append(col[kPopulation]).push_back('\t');
    out.append(col[kFeature]).push_back('\t');
    append_clean(out, col[kZone]);
    out.push_back('\n');
    ++rows;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, fs::path> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc != 7 || !args.contains("--cities") || !args.contains("--regions") || !args.contains("--out"))
    die("usage: make_places --cities DIR --regions DIR --out DIR");
  const fs::path cities_dir = args["--cities"], regions_dir = args["--regions"], out_dir = args["--out"];

  const std::string cities = read_text(cities_dir / "dist" / "cities500.txt");
  const auto regions = read_regions(regions_dir / "admin1.json");
  size_t rows = 0, with_region = 0;
  const std::string table = convert(cities, regions, rows, with_region);

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) die("cannot make " + out_dir.string() + ": " + ec.message());
  write_whole(out_dir / "places.tsv", table);
  const std::string build = "places.tsv " + package_id(cities_dir) + " " + package_id(regions_dir) + " icu@" +
                            U_ICU_VERSION + " sha256:" + sha256_hex(table) + "\n";
  write_whole(out_dir / "BUILD", build);
  std::cout << "places.tsv: " << rows << " places, " << with_region << " with a region\n";
  return 0;
}
