#include "scan/faces.h"

#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "core/utf8.h"
#include "scan/decode.h"
#include "scan/faces_sessions.h"
#include "scan/metadata.h"
#include "scan/models.h"
#include "scan/thumbs.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
namespace onnx = platform::onnx;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Result<std::unique_ptr<LockedSession>> load_session(const fs::path& models, std::string_view file,
                                                    std::string_view role,
                                                    Result<void> (*check)(LockedSession&)) {
  const std::optional<fs::path> path = existing_model_path(models, file);
  if (!path) return fail(std::string(file) + " is not downloaded");
  // One thread per session: the indexing workers already keep every core
  // busy, and each session serves one of them at a time.
  MORVEL_TRY(onnx::Session session, open_model_session(*path, {.intra_op_threads = 1, .role = role}));
  auto loaded = std::make_unique<LockedSession>();
  loaded->session = std::move(session);
  MORVEL_TRY_VOID(with_context(check(*loaded), "loading " + std::string(role) + " " + path->string()));
  return loaded;
}

}  // namespace

Result<FaceModels> load_face_models(const fs::path& models) {
  FaceModels loaded;
  MORVEL_TRY(loaded.detector, load_session(models, kFaceDetectorModel, "face detector", check_face_detector));
  MORVEL_TRY(loaded.recogniser,
             load_session(models, kFaceRecogniserModel, "face recogniser", check_face_recogniser));
  return loaded;
}

Result<DecodedPhoto> face_source_image(const fs::path& cache, const PendingPhoto& photo) {
  if (photo.hash) {
    // The larger cached thumbnail is enough to find faces in and far
    // cheaper than the photo. Thumbnails are stored upright. One that does
    // not decode (a sealed one is no image file) sends us to the photo.
    for (uint32_t width : {uint32_t{720}, uint32_t{360}}) {
      const fs::path thumbnail = thumbnail_path(cache, *photo.hash, width);
      if (!is_file(thumbnail)) continue;
      if (auto image = decode_photo(thumbnail, std::nullopt)) return image;
      break;
    }
  }
  const fs::path path = photo.path;
  const CaptureMetadata metadata = read_capture_metadata(path, photo.mtime_ns);
  auto image = decode_photo(path, metadata.orientation);
  if (!image) return fail_with(std::move(image.error()), "reading " + utf8_lossy(photo.path) + " for faces");
  return image;
}

Result<std::vector<PhotoFace>> find_photo_faces(const FaceModels& models, const fs::path& cache,
                                                const PendingPhoto& photo) {
  MORVEL_TRY(DecodedPhoto source, face_source_image(cache, photo));
  const RgbImage& image = source.image;
  MORVEL_TRY(std::vector<FaceDetection> detections, detect_faces(*models.detector, image));
  std::vector<PhotoFace> faces;
  faces.reserve(detections.size());
  // A face the recogniser cannot describe fails the photo: dropping it
  // would mark the photo done with fewer faces, for good.
  for (const FaceDetection& detection : detections) {
    MORVEL_TRY(PhotoFace face, embed_face(*models.recogniser, image, detection));
    faces.push_back(std::move(face));
  }
  return faces;
}

int64_t saturating_integer(float value) {
  constexpr float kLimit = 9223372036854775808.0f;  // 2^63
  if (std::isnan(value)) return 0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace morvel::scan
