// Times face grouping on synthetic faces in an encrypted index: people with
// a few to a few hundred faces each, every face its person's direction plus
// noise, and strays that belong to nobody, stored as the faces pass stores
// them (512 int8 codes with one scale). For each size it times the floor
// (one bare pass over every pair's exact dot product on every core), the
// clustering alone, and the whole regrouping (reading, clustering, writing).
//
//   faces_group_bench [faces …]        (default 5000 10000 20000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/quiet_log.h"
#include "bench/synthetic_index.h"
#include "db/face.h"
#include "db/lib.h"
#include "scan/code_dot.h"
#include "scan/faces_group.h"
#include "scan/vectors.h"
#include "core/work_team.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvel::scan::CodeEmbeddings;

constexpr size_t kWidth = 512;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void die(const morvel::Error& e) {
  std::fprintf(stderr, "faces_group_bench: %s\n", e.text().c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// People's face counts fall off as in a real library: a few people in many
// photos, many in a few. 15% of faces are strays.
CodeEmbeddings synthetic_faces(size_t count) {
  std::mt19937_64 random(count);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<std::vector<float>> people;
  std::vector<size_t> person_of;
  const size_t strays = count * 15 / 100;
  for (size_t person = 0; person_of.size() < count - strays; ++person) {
    std::vector<float> centre(kWidth);
    float length = 0;
    for (float& v : centre) {
      v = gauss(random);
      length += v * v;
    }
    for (float& v : centre) v /= std::sqrt(length);
    people.push_back(std::move(centre));
    const size_t faces = std::max<size_t>(2, static_cast<size_t>(400.0 / (1.0 + static_cast<double>(person))));
    for (size_t f = 0; f < faces && person_of.size() < count - strays; ++f) person_of.push_back(person);
  }
  person_of.resize(count, SIZE_MAX);
  std::shuffle(person_of.begin(), person_of.end(), random);

  CodeEmbeddings faces;
  faces.width = kWidth;
  std::vector<float> v(kWidth);
  for (size_t person : person_of) {
    // Noise of length 0.65 puts two faces of one person about 0.7 apart by
    // dot product; a stray is noise alone.
    for (size_t k = 0; k < kWidth; ++k)
      v[k] = (person == SIZE_MAX ? 0.0f : people[person][k]) + 0.65f * gauss(random) / std::sqrt(float{kWidth});
    morvel::scan::normalise(v);
    const morvel::scan::Quantised q = morvel::scan::quantise(v);
    faces.codes.insert(faces.codes.end(), q.codes.begin(), q.codes.end());
    faces.scales.push_back(q.scale);
  }
  return faces;
}

void store_faces(morvel::db::Connection& conn, const CodeEmbeddings& faces) {
  must(conn.exec("BEGIN IMMEDIATE; DELETE FROM face_rejected; DELETE FROM photo_face; DELETE FROM face_group"));
  auto insert = must(conn.prepare(
      "INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, model, source_width,"
      " source_height) VALUES (?1, 10, 10, 50, 50, 0.9, ?2, ?3, 1, 720, 540)"));
  for (size_t i = 0; i < faces.count(); ++i) {
    const auto row = faces.row(i);
    insert.bind(1, static_cast<int64_t>(i + 1))
        .bind_blob(2, {reinterpret_cast<const uint8_t*>(row.data()), row.size()})
        .bind(3, double{faces.scales[i]});
    must(insert.run());
    must(insert.reset());
  }
  must(conn.exec("COMMIT"));
}

// The floor: every pair's exact int8 dot product once, with the same kernel,
// rows dealt out to every core, and nothing else.
double every_pair_once(const CodeEmbeddings& faces, int64_t& checksum) {
  const size_t n = faces.count();
  const auto& kernels = morvel::scan::code_kernels();
  morvel::WorkTeam team(std::max(1u, std::thread::hardware_concurrency()), "grouping");
  std::atomic<size_t> next{0};
  std::atomic<int64_t> total{0};
  const auto start = Clock::now();
  team.run([&](size_t) {
    std::vector<int16_t> wide(kWidth);
    int64_t sum = 0;
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      morvel::scan::widen_codes(faces.row(i), wide);
      for (size_t j = i + 1; j < n; ++j) sum += kernels.dot(wide.data(), faces.row(j).data(), kWidth);
    }
    total += sum;
  });
  const double took = seconds_since(start);
  checksum = total;
  return took;
}

template <typename F>
double median_seconds(int rounds, F f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i)
    if (const long n = std::atol(argv[i]); n > 0) sizes.push_back(static_cast<size_t>(n));
  if (sizes.empty()) sizes = {5000, 10000, 20000};
  morvel::bench::log_warnings_only();
  std::printf("cores       %u\n", std::thread::hardware_concurrency());
  std::printf("kernel      %s\n", std::string(morvel::scan::code_kernels().name).c_str());

  const auto dir = std::filesystem::temp_directory_path() / ("morvel-faces-group-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  morvel::vault::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 3);

  for (size_t n : sizes) {
    const auto index = dir / ("index-" + std::to_string(n) + ".db");
    must(morvel::bench::build_synthetic_index(index, key, static_cast<int64_t>(n)));
    morvel::db::Connection conn = must(morvel::db::open_index_with_key(index, &key));
    const CodeEmbeddings faces = synthetic_faces(n);
    store_faces(conn, faces);

    const int rounds = n > 10000 ? 1 : 3;
    int64_t checksum = 0;
    std::vector<double> floors;
    for (int i = 0; i < rounds; ++i) floors.push_back(every_pair_once(faces, checksum));
    std::sort(floors.begin(), floors.end());
    const double floor = floors[floors.size() / 2];

    std::vector<morvel::scan::Label> labels;
    const double clustering = median_seconds(rounds, [&] { labels = must(morvel::scan::cluster_faces(faces)); });
    const size_t clustered = static_cast<size_t>(
        std::count_if(labels.begin(), labels.end(), [](const morvel::scan::Label& l) { return l.has_value(); }));

    int64_t grouped = 0;
    // The first run makes every group; the ones after it inherit them.
    const double first = median_seconds(1, [&] { grouped = must(morvel::scan::regroup_faces(conn)); });
    const double again = median_seconds(rounds, [&] { grouped = must(morvel::scan::regroup_faces(conn)); });
    const int64_t groups = must(conn.query_int64("SELECT count(*) FROM face_group")).value_or(0);

    std::printf("faces=%zu  floor(all pairs)=%.3fs  clustering=%.3fs (x%.2f)  regroup first=%.3fs (x%.2f)"
                "  regroup again=%.3fs (x%.2f)  in clusters=%zu grouped=%lld groups=%lld  [checksum %lld]\n",
                n, floor, clustering, clustering / floor, first, first / floor, again, again / floor, clustered,
                static_cast<long long>(grouped), static_cast<long long>(groups), static_cast<long long>(checksum));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
