// A certificate authority and a server certificate signed by it, made afresh
// for one test run, so that TLS is tested with real certificate checks and
// without trusting anything from the system.
#pragma once

#include <string>
#include <vector>

#include "cloud/testing/loopback_server.h"

namespace morvel::cloud::testing {

struct TestCertificates {
  std::string ca_file;  // the authority's certificate (PEM): what a client trusts
  TlsFiles server;      // the server's certificate and key (PEM)
};

// Writes "ca.pem", "server.pem" and "server.key" into `folder`. The server
// certificate names `hosts` as its subject alternative names: IP addresses
// as such, anything else as a DNS name. Aborts the test program on failure.
TestCertificates make_test_certificates(const std::string& folder, const std::vector<std::string>& hosts);

}  // namespace morvel::cloud::testing
