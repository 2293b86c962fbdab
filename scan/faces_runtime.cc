#include "scan/faces_runtime.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace morvel::scan {

namespace onnx = platform::onnx;

Result<onnx::Session> open_face_session(const std::filesystem::path& path, std::string_view role) {
  // One thread per session: the indexing workers already keep every core
  // busy, and each session serves one of them at a time.
  auto session = onnx::Session::open(path, {.intra_op_threads = 1});
  if (session) return session;
  // The runtime names the file alone; say which model it was meant to be.
  const std::string plain = "loading " + path.string();
  if (session.error().phrase() != plain) return session;
  const std::vector<std::string> causes = session.error().causes();
  if (causes.empty()) return fail("loading " + std::string(role) + " " + path.string());
  Error why(causes.back());
  for (auto c = causes.rbegin() + 1; c != causes.rend(); ++c) why = std::move(why).context(*c);
  return fail_with(std::move(why), "loading " + std::string(role) + " " + path.string());
}

FaceCodes face_codes(std::span<const float> values) {
  float largest = 0;
  for (float v : values)
    if (!std::isnan(v)) largest = std::max(largest, std::fabs(v));
  FaceCodes q;
  q.codes.assign(values.size(), 0);
  if (largest <= 1.1920929e-7f) return q;
  q.scale = largest / 127.0f;
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    const float code = std::round(values[i] / q.scale);
    if (!std::isfinite(code)) continue;
    q.codes[i] = static_cast<int8_t>(std::clamp(code, -127.0f, 127.0f));
  }
  return q;
}

}  // namespace morvel::scan
