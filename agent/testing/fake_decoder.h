// A stand-in for the decode helper that speaks its line protocol and
// misbehaves on demand. What it does with a photo is chosen by the photo's
// file name:
//   "ok-WxH" or "ok-WxH-L"  answers W×H (and "longest" L), frame bytes i % 251
//   "pid"                   answers 4×1 whose 12 bytes are its pid, space padded
//   "slow-pid"              the same after half a second
//   "big"                   answers 3000×2000 and sends no frame
//   "unreadable", "refuse"  "ok" false with the error "unreadable", or none
//   "no-width"              "ok" true without a width
//   "short"                 answers 4×4 and sends 10 bytes, then exits
//   "hang"                  never answers
//   anything else           decodes nothing: answers a 4×3 grey frame
// A request for the size alone answers the size of "ok-WxH" (else 4×3)
// without a frame, whatever the name asks of a decode. Each helper appends
// its pid to "pids" in `dir` when it starts, each decode request line it
// reads to "requests", and each size request line to "sizes".
#pragma once

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <string>

#include "agent/testing/fake_program.h"

namespace morvel::agent::testing {

inline std::string write_fake_decoder(const std::filesystem::path& dir) {
  const auto script = dir / "fake_decode.py";
  {
    std::ofstream f(script, std::ios::trunc);
    f << "import json, os, sys, time\n"
         "D = " << std::quoted(dir.string()) << "\n"
         "with open(os.path.join(D, 'pids'), 'a') as f: f.write('%d\\n' % os.getpid())\n"
         "out = sys.stdout.buffer\n"
         "def answer(value, frame=b''):\n"
         "    out.write(json.dumps(value, sort_keys=True, separators=(',', ':')).encode() + b'\\n' + frame)\n"
         "    out.flush()\n"
         "def ok(w, h, frame, **more):\n"
         "    answer(dict(ok=True, width=w, height=h, **more), frame)\n"
         "for line in sys.stdin.buffer:\n"
         "    request = json.loads(line)\n"
         "    name = os.path.basename(request['path'])\n"
         "    if request.get('size') is True:\n"
         "        with open(os.path.join(D, 'sizes'), 'ab') as f: f.write(line)\n"
         "        w, h = (int(x) for x in name[3:].split('-')[0].split('x')) if name.startswith('ok-') else (4, 3)\n"
         "        answer(dict(ok=True, width=w, height=h, longest=max(w, h)))\n"
         "        continue\n"
         "    with open(os.path.join(D, 'requests'), 'ab') as f: f.write(line)\n"
         "    if name.startswith('ok-'):\n"
         "        parts = name[3:].split('-')\n"
         "        w, h = (int(x) for x in parts[0].split('x'))\n"
         "        more = dict(longest=int(parts[1])) if len(parts) > 1 else {}\n"
         "        ok(w, h, (bytes(range(251)) * (w * h * 3 // 251 + 1))[:w * h * 3], **more)\n"
         "    elif name in ('pid', 'slow-pid'):\n"
         "        if name == 'slow-pid': time.sleep(0.5)\n"
         "        ok(4, 1, str(os.getpid()).ljust(12).encode())\n"
         "    elif name == 'big': answer(dict(ok=True, width=3000, height=2000))\n"
         "    elif name == 'unreadable': answer(dict(ok=False, error='unreadable'))\n"
         "    elif name == 'refuse': answer(dict(ok=False))\n"
         "    elif name == 'no-width': answer(dict(ok=True, height=5))\n"
         "    elif name == 'short':\n"
         "        ok(4, 4, b'x' * 10)\n"
         "        sys.exit(0)\n"
         "    elif name == 'hang': time.sleep(3600)\n"
         "    else: ok(4, 3, bytes([128]) * 36, longest=4)\n";
  }
  return write_program((dir / "morvel-decode").string(), "exec python3 " + script.string());
}

}  // namespace morvel::agent::testing
