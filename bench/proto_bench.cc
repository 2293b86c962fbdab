// Throughput of the request path's protocol work: reading a request line,
// matching it to a call, and encoding replies, over a realistic mix in which
// one reply in ten is a 200-photo search answer.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "proto/methods.h"
#include "proto/results.h"

using namespace morvel::proto;

// Each of the 2000 rounds takes the ten request lines in turn. Every line is parsed, matched to a
// call and answered with one encoded reply. A round therefore counts 20 messages, and the byte
// total adds each request's length to its reply's. The program returns 1 as soon as a line fails
// to parse or match.
int main() {
  const std::vector<std::string> requests = {
      R"({"id":1,"method":"search","params":{"query":"beach at sunset 2019","limit":200,"filter":{"capturedMonths":[6,7,8],"colour":"blue","formats":["jpeg","heic"]}}})",
      R"({"id":2,"method":"thumbnail","params":{"id":123456,"width":360}})",
      R"({"id":3,"method":"status"})",
      R"({"id":4,"method":"tagPhoto","params":{"id":42,"name":"holiday"}})",
      R"({"id":5,"method":"timeline","params":{"filter":{"capturedFrom":1500000000,"capturedTo":1600000000}}})",
      R"({"id":6,"method":"photoDetails","params":[77]})",
      R"({"id":7,"method":"addToCollection","params":{"id":3,"ids":[1,2,3,4,5,6,7,8,9,10]}})",
      R"({"id":8,"method":"history","params":{"limit":20}})",
      R"({"id":9,"method":"setVoiceSettings","params":{"listen":true,"phrases":["hey morvel"]}})",
      R"({"id":10,"method":"client","params":{"role":"window"}})",
  };

  // The 200 rows are built once, before the clock starts, so the timed loop measures encoding
  // alone. Distinct ids, paths, sizes and times and a 64-character hash give each row the length
  // of a real search answer.
  std::vector<Photo> photos(200);
  for (int i = 0; i < 200; ++i) {
    Photo& p = photos[i];
    p.id = 100000 + i;
    p.path = "/Users/someone/Pictures/2019/Summer/IMG_" + std::to_string(4000 + i) + ".HEIC";
    p.name = "IMG_" + std::to_string(4000 + i) + ".HEIC";
    p.size_bytes = 2400000 + i * 37;
    p.hash = std::string(64, 'c');
    p.captured_at = 1560000000 + i * 3600;
    p.captured_source = "exif";
    p.width = 4032;
    p.height = 3024;
    p.why = {MatchReason::Content, MatchReason::Place};
    // Scores fall as 0.9 / (i + 1): 0.9, 0.45, 0.3 and so on, a ranked order like a search gives.
    p.score = 0.9f / static_cast<float>(i + 1);
  }
  Json search_reply = Json::object();
  search_reply["photos"] = photos_to_json(photos);
  search_reply["matched"] = 200;
  search_reply["capped"] = true;
  morvel::agent::IndexingStatus status;
  status.total = 50000;
  status.indexed = 49000;
  status.fraction = 0.98f;
  status.phase = "indexing";
  status.pace = "full";
  status.models = {morvel::agent::ModelStatus{"content", true, 0, 350000000, false}, morvel::agent::ModelStatus{"text", true, 0, 15000000, false}};
  const Json status_reply = indexing_status_json(status);
  const Json small_reply = Json{{"added", 10}};

  const int rounds = 2000;
  std::size_t messages = 0, bytes = 0, sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto value = parse_json_line(requests[i]);
      if (!value) return 1;
      // A request without params gets a null Json, as the status line does.
      Request req{(*value)["id"].get<int64_t>(), (*value)["method"].get<std::string>(),
                  value->contains("params") ? (*value)["params"] : Json()};
      auto call = match_request(std::move(req));
      if (!call) return 1;
      // Adding the matched call's variant index to `sink` keeps the match result in use, and it is
      // printed as the check figure.
      sink += call->index();
      const Json& reply = i == 0 ? search_reply : i == 2 ? status_reply : small_reply;
      std::string line = encode_message(Message::result(static_cast<int64_t>(i), reply));
      bytes += requests[i].size() + line.size();
      messages += 2;
    }
  }
  // The time covers parsing, matching and encoding together. With 2000 rounds of ten requests and
  // ten replies, messages comes to 40,000.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("proto: %zu messages in %.3f s: %.0f messages/s, %.1f MB/s (check %zu)\n", messages,
              seconds, messages / seconds, bytes / seconds / 1e6, sink);
  return 0;
}
