// A bound on what one decode may map: the agent sets aside memory for each
// photo from the size the photo claims, and a file whose coded picture is
// larger than it claims (or one changed between the size and the decode)
// must not take the helper past it. While a limit lives, the process may map
// at most `bytes` beyond what it has mapped now, and a little room for the
// decoder's own threads; an allocation past it fails as if memory had run
// out.
//
//   { AddressSpaceLimit held(reserved_bytes); frame = decode(path, max); }
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace morvel::decode {

// Room above the bytes set aside: the decoder's worker thread's stack and
// its allocator's reservation for that thread, which are mapped but mostly
// never touched, and the small blocks libheif keeps for a file's boxes.
inline constexpr uint64_t kDecodeMappingRoom = uint64_t{192} << 20;

class AddressSpaceLimit {
 public:
  // No limit when `bytes` is 0 or what is mapped now cannot be read.
  explicit AddressSpaceLimit(uint64_t bytes);
  // Gives back the limit the process had.
  ~AddressSpaceLimit();
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

  bool applied() const { return applied_; }

 private:
  struct rlimit saved_ {};
  bool applied_ = false;
};

}  // namespace morvel::decode
