#include "platform/http/root_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace platform::http::detail {
namespace {

using StorePtr = std::shared_ptr<X509_STORE>;

// What a file was when its certificates were read: a file replaced, grown or
// touched since reads anew.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const char* path) {
  FileStamp stamp;
  struct stat info {};
  if (path == nullptr || *path == '\0' || ::stat(path, &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return stamp;
}

struct SystemRoots {
  const char* file = nullptr;
  const char* folder = nullptr;
};

SystemRoots SystemRootPaths() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  SystemRoots roots;
  if (info != nullptr && info->age >= CURLVERSION_SEVENTH) {
    roots.file = info->cainfo;
    roots.folder = info->capath;
  }
  return roots;
}

void AddPemFile(X509_STORE* store, const char* path) {
  std::FILE* pem = path == nullptr || *path == '\0' ? nullptr : std::fopen(path, "re");
  if (pem == nullptr) return;
  while (X509* cert = PEM_read_X509(pem, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a certificate listed twice is no fault
    X509_free(cert);
  }
  std::fclose(pem);
  ERR_clear_error();
}

StorePtr BuildStore(const SystemRoots& roots, const std::string& extraCaFile) {
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  AddPemFile(store.get(), roots.file);
  if (roots.folder != nullptr && *roots.folder != '\0') {
    // The folder is looked up by subject hash when a chain needs it, not read
    // whole.
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
      X509_LOOKUP_add_dir(lookup, roots.folder, X509_FILETYPE_PEM);
    }
  }
  AddPemFile(store.get(), extraCaFile.c_str());
  // What libcurl sets on the stores it builds itself: a trusted intermediate
  // ends a chain, and trusted certificates are tried first.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  ERR_clear_error();
  return store;
}

struct CachedStore {
  FileStamp system;
  FileStamp extra;
  StorePtr store;
};

// The store that trusts the system's roots and `extraCaFile`, read again when
// either file changed.
StorePtr SharedStore(const std::string& extraCaFile) {
  static std::mutex lock;
  static std::map<std::string, CachedStore> cache;
  static const SystemRoots roots = SystemRootPaths();
  const FileStamp system = StampOf(roots.file);
  const FileStamp extra = StampOf(extraCaFile.c_str());
  std::lock_guard held(lock);
  auto found = cache.find(extraCaFile);
  if (found != cache.end() && found->second.store && found->second.system == system && found->second.extra == extra) {
    return found->second.store;
  }
  // Only a handful of extra files are ever named (a setting); a cache that
  // somehow grows past that starts over.
  constexpr std::size_t kMaxStores = 8;
  if (found == cache.end() && cache.size() >= kMaxStores) cache.clear();
  CachedStore& entry = cache[extraCaFile];
  entry = CachedStore{system, extra, BuildStore(roots, extraCaFile)};
  return entry.store;
}

CURLcode InstallSharedStore(CURL* /*curl*/, void* sslCtx, void* user) {
  const auto* extraCaFile = static_cast<const std::string*>(user);
  StorePtr store = SharedStore(*extraCaFile);
  // No store: the context keeps the empty one libcurl made, and the peer's
  // check fails rather than passing unchecked.
  if (!store) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store.get());
  return CURLE_OK;
}

}  // namespace

bool UseSharedRoots(CURL* curl, const std::string& extraCaFile) {
  // libcurl reads no file itself; the context's store is swapped for the
  // shared one before the handshake.
  bool ok = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &InstallSharedStore) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extraCaFile) == CURLE_OK;
  return ok;
}

}  // namespace platform::http::detail
