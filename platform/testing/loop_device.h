// A loop device a test attaches an image file to itself, so that it chooses
// the device number a file system on the image shows: the same device
// mounted again (a card back in the same reader), another device for the
// same image (another reader or port), or two images each on the device the
// other had (readers plugged in the other order, or a reboot). Needs root;
// detached when it goes.
//
//   auto loop = LoopDevice::attach(dir / "card.img");
//   if (!loop) GTEST_SKIP() << loop.error().text();
//   ... mount_device(loop->node(), where) ...
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/testing/run_tool.h"

namespace morvel::platform::testing {

class LoopDevice {
 public:
  // Attaches the image to device `number`, or to the first free device
  // when none is given. Fails when that device is taken (another test
  // running beside this one may take any free device at any moment).
  static Result<LoopDevice> attach(const std::filesystem::path& image, std::optional<int> number = std::nullopt) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return fail_with(Error(std::strerror(errno)), "opening /dev/loop-control");
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) {
      ::close(control);
      return fail_with(Error(std::strerror(errno)), "opening " + image.string());
    }
    Result<LoopDevice> attached = fail("no loop device was free");
    for (int tries = 0; tries < 20; ++tries) {
      const int n = number ? *number : ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) {
        attached = fail_with(Error(std::strerror(errno)), "finding a free loop device");
        break;
      }
      if (number) (void)::ioctl(control, LOOP_CTL_ADD, n);  // made when missing
      attached = configure(n, file);
      // A free device found may be taken by another test before it is
      // configured: then another one is tried.
      if (attached || number || errno != EBUSY) break;
    }
    ::close(file);
    ::close(control);
    return attached;
  }

  LoopDevice(LoopDevice&& other) noexcept : number_(std::exchange(other.number_, -1)) {}
  LoopDevice& operator=(LoopDevice&& other) noexcept {
    if (this != &other) {
      (void)detach();
      number_ = std::exchange(other.number_, -1);
    }
    return *this;
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() { (void)detach(); }

  int number() const { return number_; }
  std::string node() const { return "/dev/loop" + std::to_string(number_); }
  // The device number a file system on it shows (where it shows its disk's).
  dev_t device() const { return makedev(7, static_cast<unsigned>(number_)); }

  // Frees the device; one still mounted goes once it is unmounted.
  Result<void> detach() {
    if (number_ < 0) return {};
    const int fd = ::open(node().c_str(), O_RDWR | O_CLOEXEC);
    const bool cleared = fd >= 0 && ::ioctl(fd, LOOP_CLR_FD, 0) == 0;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    const std::string was = node();
    number_ = -1;
    if (!cleared) return fail_with(Error(std::strerror(err)), "detaching " + was);
    return {};
  }

 private:
  explicit LoopDevice(int number) : number_(number) {}

  static Result<LoopDevice> configure(int n, int file) {
    const std::string node = "/dev/loop" + std::to_string(n);
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail_with(Error(std::strerror(errno)), "opening " + node);
    loop_config config{};
    config.fd = static_cast<uint32_t>(file);
    const bool done = ::ioctl(fd, LOOP_CONFIGURE, &config) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    if (!done) return fail_with(Error(std::strerror(err)), "attaching an image to " + node);
    return LoopDevice(n);
  }

  int number_ = -1;
};

// Mounts the file system on the device node at `where`, with mount's
// options when given (as "subvol=photos").
inline Result<void> mount_device(const std::string& node, const std::filesystem::path& where,
                                 const std::string& options = {}) {
  std::vector<std::string> argv = {"/usr/bin/mount"};
  if (!options.empty()) argv.insert(argv.end(), {"-o", options});
  argv.insert(argv.end(), {node, where.string()});
  return morvel::testing::run_tool(std::move(argv));
}

}  // namespace morvel::platform::testing
