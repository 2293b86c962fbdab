// morvel-decode: decodes HEIC and HEIF photos for the agent, one request line
// at a time, or with `--probe` as its first argument says whether it can.
#include <unistd.h>

#include <csignal>
#include <string_view>

#include <libheif/heif.h>

#include "core/bytes.h"
#include "decode/heif_decode.h"
#include "decode/probe.h"
#include "decode/request.h"
#include "decode/request_loop.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  using namespace morvel::decode;
  // A reader that went away makes a write fail, and the helper ends quietly.
  std::signal(SIGPIPE, SIG_IGN);
  // A decode past its time limit must end the helper, whatever it inherited.
  std::signal(SIGALRM, SIG_DFL);
  // A 12-megapixel photo needs about 100 MB while it decodes; keeping that
  // between photos spares faulting it in afresh each time, and a larger
  // photo's excess still goes back.
  morvel::platform::keep_freed_memory(std::size_t{128} << 20);
  heif_init(nullptr);

  int status = 0;
  if (argc > 1 && std::string_view(argv[1]) == "--probe") {
    if (!morvel::write_all(STDOUT_FILENO, probe_line(heic_decodes()))) status = 1;
  } else {
    serve_requests(STDIN_FILENO, STDOUT_FILENO, decode_heif_file, heif_file_size);
  }
  heif_deinit();
  return status;
}
