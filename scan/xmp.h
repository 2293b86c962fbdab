// XMP keywords: the items of a photo's Dublin Core subject list and of the
// hierarchical subject list photo managers write (each level its own
// keyword), from a sidecar file beside the photo or else from the packet
// embedded near the start of the photo itself. Nothing here fails: whatever
// cannot be read gives fewer keywords, possibly none.
//
//   std::vector<std::string> keywords = photo_xmp_keywords(path, bytes);
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::scan {

// Only this much of a photo is searched for an embedded packet.
inline constexpr size_t kXmpSearchBytes = 524'288;
// A sidecar larger than this is passed over as unreadable.
inline constexpr uint64_t kLargestSidecar = 16u << 20;

// The keywords of the photo: from sidecar A (the path with ".xmp" added to
// its extension, IMG_1.JPG.xmp), else sidecar B (its extension replaced,
// IMG_1.xmp) when A is not a regular file; when the sidecar cannot be read
// or gives none, from the packet in the photo's first 512 KiB (never from
// the other sidecar). `bytes` holds the photo's start when the caller has
// it already; otherwise the photo is read.
std::vector<std::string> photo_xmp_keywords(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::vector<std::string> photo_xmp_keywords(const std::filesystem::path& path);

// The keywords of XMP text, in document order, trimmed, without empties and
// without repeats (ASCII letters compared without case; the first spelling
// stays). Malformed XML ends the reading with the keywords found before it.
std::vector<std::string> parse_xmp_keywords(std::string_view xml);

// The part of an element's name after its first ":", or the whole name.
std::string xml_local_name(std::string_view name);

}  // namespace morvel::scan
