// A certificate authority made for one test run, and a server certificate it
// signs, written as PEM files into a folder. Nothing here is ever trusted
// beyond the run that made it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tests::standin {

struct TestCertificates {
  std::filesystem::path caFile;      // the CA's certificate, for the client to trust
  std::filesystem::path certFile;    // the server's certificate
  std::filesystem::path keyFile;     // the server's private key
};

// Makes a fresh CA and a server certificate for `hostNames` and `addresses`
// (subject alternative names; the first host name is also the common name),
// valid for a day, in `folder`. False when OpenSSL fails or a file cannot be
// written.
bool MakeTestCertificates(const std::filesystem::path& folder, const std::vector<std::string>& hostNames,
                          const std::vector<std::string>& addresses, TestCertificates& out);

}  // namespace tests::standin
