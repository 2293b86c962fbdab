// An HTTPS file server on 127.0.0.1 for model-download tests: Python's own
// http.server behind its ssl module, with a certificate the openssl program
// makes for the run, so downloads are tested against a real TLS server with
// real certificate checks and nothing of the system's trust.
//
//   HttpsFiles server;                       // serves server.root()
//   std::ofstream(server.root() / "a.onnx") << bytes;
//   url = server.url("/a.onnx");   limits.ca_file = server.ca_file();
//
// Paths it serves:
//   /NAME                  the file NAME of root(), or 404
//   /stall/NAME            the file's headers and first 10 bytes, then nothing
//   /endless/NAME          200 with a body of zeros that never ends
//   /redirect/NAME         302 to /NAME on this server
//   /redirect-http/NAME    302 to http://127.0.0.1:1/NAME (plain HTTP)
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/process.h"
#include "core/testing/run_tool.h"
#include "core/testing/temp_dir.h"

namespace morvel::agent::testing {

inline constexpr const char* kHttpsFilesScript = R"PY(
import http.server, os, ssl, sys, time
root, cert, key = sys.argv[1:4]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def file(self, name):
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            self.send_error(404)
            return None
        with open(path, "rb") as f:
            return f.read()

    def head(self, status, length=None, location=None):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if location is not None:
            self.send_header("Location", location)
        self.end_headers()

    def do_GET(self):
        path = self.path
        try:
            if path.startswith("/redirect-http/"):
                self.head(302, 0, "http://127.0.0.1:1/" + path[len("/redirect-http/"):])
            elif path.startswith("/redirect/"):
                self.head(302, 0, "/" + path[len("/redirect/"):])
            elif path.startswith("/endless/"):
                self.head(200)
                self.close_connection = True
                zeros = bytes(65536)
                while True:
                    self.wfile.write(zeros)
            elif path.startswith("/stall/"):
                data = self.file(path[len("/stall/"):])
                if data is not None:
                    self.head(200, len(data))
                    self.wfile.write(data[:10])
                    self.wfile.flush()
                    time.sleep(3600)
            else:
                data = self.file(path[1:])
                if data is not None:
                    self.head(200, len(data))
                    self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

class HttpsFiles {
 public:
  HttpsFiles() {
    std::filesystem::create_directories(root());
    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    // A self-signed certificate for 127.0.0.1 is its own authority.
    auto made = morvel::testing::run_tool(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"});
    if (!made) ADD_FAILURE() << made.error().text();
    std::ofstream(dir_.path() / "server.py") << kHttpsFilesScript;
    SpawnOptions o;
    o.argv = {"/usr/bin/python3", dir_.file("server.py"), root().string(), cert, key};
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    Result<Process> started = Process::spawn(o);
    if (!started) {
      ADD_FAILURE() << started.error().text();
      return;
    }
    server_.emplace(std::move(*started));
    Result<std::optional<std::string>> port = server_->read_line();
    if (!port || !*port) {
      ADD_FAILURE() << "the HTTPS server did not start";
      return;
    }
    port_ = **port;
  }

  std::filesystem::path root() const { return dir_.path() / "files"; }
  std::string ca_file() const { return dir_.file("cert.pem"); }
  std::string origin() const { return "https://127.0.0.1:" + port_; }
  std::string url(const std::string& path) const { return origin() + path; }

 private:
  morvel::testing::TempDir dir_;
  std::optional<Process> server_;  // killed and reaped when the test ends
  std::string port_;
};

}  // namespace morvel::agent::testing
