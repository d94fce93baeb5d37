// The cloud storage client and directories over a CloudStore.
#include "platform/kelvet/cloud.h"

#include "platform/kelvet/engine.h"
#include "platform/thread_safety.h"

// One mutex guards all of the client's state, and the renewal callback also runs with it held, so
// a slow callback holds up other calls on the same client.
struct remote_tevlr_client {
  Platform::Mutex mutex;
  std::string host GUARDED_BY(mutex);
  std::string product GUARDED_BY(mutex);
  remote_tevlr_renewal_fn renewal GUARDED_BY(mutex) = nullptr;
  void* context GUARDED_BY(mutex) = nullptr;
  bool hasCertificate GUARDED_BY(mutex) = false;
};

namespace Kelvet {

int OpenDirectoryAt(const std::string& path, remote_dir** out);

namespace {

Platform::Mutex g_storeMutex;
// Callers copy the pointer under the mutex and use the copy after letting go, so a store replaced
// meanwhile lives until the calls using it return.
std::shared_ptr<CloudStore> g_store GUARDED_BY(g_storeMutex);

class LocalCloudStore : public CloudStore {
 public:
  explicit LocalCloudStore(std::string root) : root_(std::move(root)) {}
  int ResolveDirectory(const std::string& host, const std::string& path, std::string* folder) override {
    std::string out = root_ + "/" + host;
    // The host becomes a single folder name under the root, so an empty one, one with a slash, or
    // a dot name is refused. A port may stay in it: "h:443" gives "<root>/h:443".
    if (host.empty() || host.find('/') != std::string::npos || host == "." || host == "..") return AR_ERR_INVALID;
    size_t pos = 0;
    // Empty segments are dropped, so "/a//b/" gives "<root>/<host>/a/b" and an empty path gives
    // the host's folder. The last segment sets end to path.size(), which moves pos one past it and
    // ends the loop.
    while (pos <= path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      std::string segment = path.substr(pos, end - pos);
      if (segment == "." || segment == "..") return AR_ERR_INVALID;
      if (!segment.empty()) out += "/" + segment;
      pos = end + 1;
    }
    *folder = out;
    return AR_OK;
  }

 private:
  std::string root_;
};

// Asks the renewal callback for a certificate; the engine does not use the
// bytes with the local store, so they are only checked and freed.
int Renew(remote_tevlr_client* client, int reason) REQUIRES(client->mutex) {
  if (!client->renewal) return AR_ERR_IO;
  uint8_t* certificate = nullptr;
  uint8_t* key = nullptr;
  uint32_t certificateSize = 0, keySize = 0, keyType = 0;
  int rc = client->renewal(client, client->context, reason, &certificate, &certificateSize, &key, &keySize, &keyType);
  // A result of 0 is not enough: both buffers must be present and non-empty. They are freed before
  // the outcome is acted on, so a callback that fails after filling one leaks nothing.
  bool ok = rc == 0 && certificate && certificateSize && key && keySize;
  vqn_free(certificate);
  vqn_free(key);
  if (!ok) {
    vqn_log(VQN_LOG_WARNING, "Cloud client certificate renewal failed (reason %d, result %d).", reason, rc);
    return AR_ERR_IO;
  }
  client->hasCertificate = true;
  return AR_OK;
}

}  // namespace

void SetCloudStore(std::shared_ptr<CloudStore> store) {
  Platform::MutexLock lock(g_storeMutex);
  g_store = std::move(store);
}

std::shared_ptr<CloudStore> MakeLocalCloudStore(const std::string& root) {
  return std::make_shared<LocalCloudStore>(root);
}

}  // namespace Kelvet

using namespace Kelvet;

remote_tevlr_client* remote_tevlr_client_alloc(vqn_process* process) {
  if (!process) return nullptr;
  return new (std::nothrow) remote_tevlr_client;
}

void remote_tevlr_client_put(remote_tevlr_client* client) { delete client; }

int remote_tevlr_client_set_host(remote_tevlr_client* client, const char* address) {
  if (!client || !address) return AR_ERR_INVALID;
  std::string a(address);
  size_t colon = a.rfind(':');
  // The last colon must have text before it and only digits after it: "h:443" passes, while "h",
  // ":443", "h:" and "h:44x" are refused. The address is stored whole, port included.
  if (colon == std::string::npos || colon == 0 || colon + 1 == a.size() ||
      a.find_first_not_of("0123456789", colon + 1) != std::string::npos)
    return AR_ERR_INVALID;
  Platform::MutexLock lock(client->mutex);
  client->host = a;
  return AR_OK;
}

int remote_tevlr_client_set_ident(remote_tevlr_client* client, const char* product, int, int, int) {
  if (!client || !product) return AR_ERR_INVALID;
  Platform::MutexLock lock(client->mutex);
  client->product = product;
  return AR_OK;
}

int remote_tevlr_client_set_certificate_renewal_fn(remote_tevlr_client* client, remote_tevlr_renewal_fn fn,
                                                   void* context) {
  if (!client || !fn) return AR_ERR_INVALID;
  Platform::MutexLock lock(client->mutex);
  client->renewal = fn;
  client->context = context;
  // A certificate obtained through the previous callback no longer counts. If the renewal below
  // fails, its status is returned but the new callback stays installed, and opening a directory
  // asks it again.
  client->hasCertificate = false;
  return Renew(client, VQN_ERR_NOT_FOUND);
}

int remote_ar_io_open_tevlr_dir(vqn_process* process, remote_tevlr_client* client, const char* path, remote_dir** out) {
  if (!process || !client || !path || !out) return AR_ERR_INVALID;
  *out = nullptr;
  std::shared_ptr<CloudStore> store;
  {
    Platform::MutexLock lock(g_storeMutex);
    store = g_store;
  }
  std::string host;
  {
    Platform::MutexLock lock(client->mutex);
    // The host is checked before the certificate, so a client without an address fails without its
    // callback being called.
    if (client->host.empty()) return AR_ERR_INVALID;
    if (!client->hasCertificate) {
      int status = Renew(client, VQN_ERR_NOT_FOUND);
      if (status != AR_OK) return status;
    }
    host = client->host;
  }
  // A missing store is reported only after the client's own checks, so a missing host or a failed
  // renewal takes precedence. Both mutexes are free from here on, and the slower work uses the
  // copied host and store.
  if (!store) return AR_ERR_IO;
  std::string folder;
  int status = GuardedNoLock([&] { return store->ResolveDirectory(host, path, &folder); });
  if (status != AR_OK) return status;
  return OpenDirectoryAt(folder, out);
}
