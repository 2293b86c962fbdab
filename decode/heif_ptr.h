// Owning pointers for libheif's objects, each released by its own call.
//
//   HeifPtr<heif_context> ctx(heif_context_alloc());
#pragma once

#include <libheif/heif.h>

#include <memory>

namespace morvel::decode {

// One deleter with an overload per libheif object, so the pointer's type picks its matching
// release call; a HeifPtr of a type with no overload here fails to compile once it would be
// destroyed.
struct HeifRelease {
  void operator()(heif_context* p) const { heif_context_free(p); }
  void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
  void operator()(heif_image* p) const { heif_image_release(p); }
  void operator()(heif_decoding_options* p) const { heif_decoding_options_free(p); }
  void operator()(heif_encoding_options* p) const { heif_encoding_options_free(p); }
  void operator()(heif_encoder* p) const { heif_encoder_release(p); }
  void operator()(heif_color_profile_nclx* p) const { heif_nclx_color_profile_free(p); }
};

// std::unique_ptr calls the deleter only on a non-null pointer, so wrapping a failed allocation's
// null releases nothing.
template <typename T>
using HeifPtr = std::unique_ptr<T, HeifRelease>;

}  // namespace morvel::decode
