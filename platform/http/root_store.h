// The certificates that HTTPS peers are checked against: the system's roots
// (libcurl's built-in CA file and folder) and, for some requests, an extra
// CA file. libcurl would parse the system's bundle again for every handle,
// which costs every web-service call milliseconds of CPU (seconds under a
// sanitizer); the store is built once per extra file and shared by every
// connection until one of its files changes. Internal to platform/http.
#pragma once

#include <curl/curl.h>

#include <string>

namespace platform::http::detail {

// Has `curl` check its peers against the shared store that also trusts
// `extraCaFile` (empty: the system's roots alone). `extraCaFile` must outlive
// the transfer. False when an option could not be set.
bool UseSharedRoots(CURL* curl, const std::string& extraCaFile);

}  // namespace platform::http::detail
