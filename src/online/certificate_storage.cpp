/*
 * Keeps an account's client certificate and private key in a PEM file and fetches a new pair from
 * the registration server when the stored one cannot be used. GetCertificate tries the file first
 * and falls back to a request; both ways end in LoadCertificate, which parses the text, checks
 * that key and certificate match and builds the certificate object. A new pair is parsed before it
 * is written, so an unusable answer does not replace the stored file. A separate function opens
 * the product's common data folder.
 */
#include "online/certificate_storage.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/guid.h"
#include "common/message_catalog.h"
#include "common/message_ids.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "file/dir.h"
#include "file/file_utils.h"
#include "file/memory_file.h"
#include "net/openssl_ptr.h"
#include "net/ssl_utils.h"
#include "online/http_proxy_settings.h"
#include "vfs/vfs_provider_manager.h"

namespace Tevlar {
namespace {

using BioPtr = std::unique_ptr<BIO, Network::OpenSslDeleter<BIO_free>>;

// Twenty opens have nineteen pauses between them, so a file that stays denied costs about 19 * 200
// ms = 3.8 s before the error is thrown.
constexpr int kOpenTries = 20;
constexpr std::chrono::milliseconds kOpenPause{200};
// A certificate file is a few kilobytes; anything far larger is no certificate.
constexpr std::int64_t kMaxCertificateFile = 1 << 20;

// Throws `error` after tracing it at level 1.
[[noreturn]] void ThrowLoggedError(const Common::Error& error) {
  Common::TraceError(1, error);
  Common::ThrowError(error);
}

// The caller hands over errno as a value, so the calls made here while building the error cannot
// change it.
Common::Error FileError(std::uint32_t code, int savedErrno, Common::ErrorLocation location) {
  Common::Error error(code, FileErrors::Text(code), location);
  error.AddPosixError(savedErrno);
  return error;
}

// A temporary file that is removed unless it was renamed away.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() { Remove(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates the file (never an existing one, never through a symbolic link)
  // with mode 0600 and writes `bytes` to disk.
  void Write(const std::string& bytes) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) Common::ThrowError(FileError(FileErrors::kCreateError, errno, ERROR_LOCATION));
    // Set as soon as the file exists, so that a failed write, fsync or close below still leaves it
    // marked for removal.
    created_ = true;
    // write() may take only part of the bytes, so the loop goes on from `done`; an interrupted
    // call is simply repeated.
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A result of 0 sets no errno, so it is reported as a full disk. The value is saved first
        // because close() may overwrite errno.
        const int saved = n < 0 ? errno : ENOSPC;
        ::close(fd);
        Common::ThrowError(FileError(FileErrors::kWriteError, saved, ERROR_LOCATION));
      }
      done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on a file with missing content.
    if (::fsync(fd) != 0) {
      const int saved = errno;
      ::close(fd);
      Common::ThrowError(FileError(FileErrors::kWriteError, saved, ERROR_LOCATION));
    }
    if (::close(fd) != 0) Common::ThrowError(FileError(FileErrors::kWriteError, errno, ERROR_LOCATION));
  }

  // Renames the file over `target`; on failure the error is returned and the
  // file stays for the destructor to remove.
  Common::Error RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return FileError(FileErrors::kRenameError, errno, ERROR_LOCATION);
    // The old name no longer belongs to this object, so the destructor must not unlink it.
    created_ = false;
    return Common::Error();
  }

  // Can be called repeatedly: the flag is cleared at the end, so a second call does nothing. A
  // failure is traced and not thrown, because the destructor also runs this.
  void Remove() {
    if (created_ && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      Common::TraceError(1, FileError(FileErrors::kDeleteError, errno, ERROR_LOCATION));
    }
    created_ = false;
  }

 private:
  std::string path_;
  bool created_ = false;
};

// Creates the folder and its missing parents, each new one with mode 0700.
void CreatePrivateFolders(const std::string& path) {
  // The search starts at 1 to skip the leading slash. "/a/b" finds the slash at 2 and makes "/a",
  // then finds none and makes "/a/b" as the last step. Folders that exist already keep their mode.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = at == std::string::npos ? path : path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      Common::ThrowError(FileError(FileErrors::kCreateError, errno, ERROR_LOCATION));
    }
    if (at == std::string::npos) break;
  }
  // mkdir() also reports EEXIST for a plain file of that name, so the final path is checked to be
  // a directory.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Common::ThrowError(FileError(FileErrors::kCreateError, errno ? errno : ENOTDIR, ERROR_LOCATION));
  }
}

// The folder's path as 8-bit text, without the trailing separator.
std::string FolderPath(rio_dir& folder) {
  const Common::UChar* full = folder.GetFullPath();
  if (!full)
    ThrowLoggedError(
        Common::Error(FileErrors::kNotSupported, FileErrors::Text(FileErrors::kNotSupported), ERROR_LOCATION));
  std::string path = Common::ConvertToUtf8(full);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Reads the whole (small) file; the caller cleanses the text.
std::string ReadAll(ri_file& file) {
  std::string text;
  char buffer[4096];
  // Stops at the end, on a read error or once the text has passed the limit. The error stays in
  // the file object for the caller to take. The limit is tested after appending, so the text can
  // exceed 1048576 bytes by at most one buffer, 4096 bytes; this also keeps its size within an
  // int.
  for (;;) {
    std::size_t got = 0;
    file.Read(buffer, sizeof(buffer), got);
    text.append(buffer, got);
    if (got == 0 || file.HasError() || static_cast<std::int64_t>(text.size()) > kMaxCertificateFile) break;
  }
  // The buffer held parts of the private key's text.
  OPENSSL_cleanse(buffer, sizeof(buffer));
  return text;
}

void Cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// Encodes the key as DER; an empty vector means failure. The first call only measures the length,
// the second writes.
std::vector<std::uint8_t> KeyDer(EVP_PKEY* key) {
  const int length = i2d_PrivateKey(key, nullptr);
  std::vector<std::uint8_t> der(length > 0 ? static_cast<std::size_t>(length) : 0);
  // i2d_PrivateKey moves the pointer it is given past the written bytes, so it gets a copy of the
  // vector's pointer.
  unsigned char* out = der.data();
  if (length <= 0 || i2d_PrivateKey(key, &out) != length) der.clear();
  return der;
}

}  // namespace

std::unique_ptr<Network::CertificateObject> LoadCertificate(ri_file& file) {
  file.SeekSet(0);
  std::string text = ReadAll(file);
  Common::Error readError = TakeLastError(file);
  // Reading up to the end may leave an end-of-file error, which is the normal outcome here and not
  // a failed read.
  if (readError.IsFailure() && readError.GetCode() != FileErrors::kEndOfFile) {
    Cleanse(text);
    Common::Error error(kErrorCertificateRead, ERROR_LOCATION_AT("LoadCertificate", 132));
    Common::ThrowError(error.AddReason(readError));
  }
  // The BIO reads straight from `text` without copying it, so the string must stay unchanged until
  // both parses are done.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    Cleanse(text);
    Common::ThrowError(Common::Error(kErrorCertificateRead, ERROR_LOCATION_AT("LoadCertificate", 132)));
  }
  Network::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    Cleanse(text);
    Common::ThrowError(
        Network::RaiseSslError(Common::Error(kErrorCertificateRead, ERROR_LOCATION_AT("LoadCertificate", 135))));
  }
  // Empties OpenSSL's error queue, so that a failed key parse is not mixed up with older entries.
  ERR_clear_error();
  // Parsing the certificate moved the read position past it. Going back to the start lets the key
  // be found whether it comes before or after the certificate.
  BIO_reset(bio.get());
  Network::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The BIO goes first because it still points into the text that is wiped next.
  bio.reset();
  Cleanse(text);
  if (!key) {
    Common::ThrowError(
        Network::RaiseSslError(Common::Error(kErrorCertificateKeyRead, ERROR_LOCATION_AT("LoadCertificate", 139))));
  }
  // Compares the public key in the certificate with the private key, so a file with two unrelated
  // halves is refused here and not at the first connection.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    Common::ThrowError(
        Network::RaiseSslError(Common::Error(kErrorCertificateRead, ERROR_LOCATION_AT("LoadCertificate", 142))));
  }
  const int length = i2d_X509(certificate.get(), nullptr);
  std::vector<std::uint8_t> certificateDer(length > 0 ? static_cast<std::size_t>(length) : 0);
  unsigned char* out = certificateDer.data();
  if (length <= 0 || i2d_X509(certificate.get(), &out) != length) {
    Common::ThrowError(
        Network::RaiseSslError(Common::Error(kErrorCertificateRead, ERROR_LOCATION_AT("LoadCertificate", 146))));
  }
  std::vector<std::uint8_t> keyDer = KeyDer(key.get());
  if (keyDer.empty()) {
    Common::ThrowError(
        Network::RaiseSslError(Common::Error(kErrorCertificateKeyRead, ERROR_LOCATION_AT("LoadCertificate", 153))));
  }
  std::unique_ptr<Network::KeyData> keyData =
      Network::CreateKeyData(keyDer.data(), keyDer.size(), Network::EVP2KeyType(EVP_PKEY_get_base_id(key.get())));
  OPENSSL_cleanse(keyDer.data(), keyDer.size());
  return Network::CreateCertificateObject(certificateDer.data(), certificateDer.size(), *keyData);
}

std::unique_ptr<RegistrationServer> CreateRegistrationServerApi(AccountParameters& parameters, std::string& cipher) {
  Common::UString host;
  int port = 0;
  // One call supplies host, port and cipher. The cipher plays no part in creating the client; it
  // goes back to the caller, which needs it for CreateCertificate.
  parameters.GetRegistrationServer(host, port, cipher);
  HttpProxySettings proxy;
  if (GetHttpProxySettings(proxy)) return RegServer::CreateApiWithProxy(host, port, proxy.host, proxy.port);
  return RegServer::CreateApi(host, port);
}

// Both pointers are used later without a null check, so they must not be null.
RenewableCertificateStorage::RenewableCertificateStorage(std::shared_ptr<AccountParameters> parameters,
                                                         std::shared_ptr<rio_dir> folder, Common::UString fileName)
    : fileName_(std::move(fileName)), parameters_(std::move(parameters)), folder_(std::move(folder)) {}

std::unique_ptr<Network::CertificateObject> RenewableCertificateStorage::GetCertificate() {
  try {
    std::unique_ptr<i_dir::iterator> entry(folder_->GetIterator(fileName_.c_str()));
    // Looking up a missing name can leave an error in the folder object. It is cleared so that the
    // open that follows is judged by its own error only.
    folder_->ResetLastError();
    if (entry) {
      entry.reset();
      return LoadStoredCertificate();
    }
  } catch (const Common::Error& error) {
    Common::TraceError(3, error);
  }
  // Reached when no file is listed or when loading threw a Common::Error, be it denied access, bad
  // PEM or a mismatched key. It stands outside the try, so a failed request reaches the caller.
  return RequestNewCertificate();
}

std::unique_ptr<Network::CertificateObject> RenewableCertificateStorage::LoadStoredCertificate() {
  for (int tries = kOpenTries;;) {
    std::unique_ptr<ri_file> file(folder_->OpenI(fileName_.c_str(), 1));
    Common::Error error = TakeLastError(*folder_);
    // Only denied access is worth waiting for; other failures are thrown at once, as is the
    // twentieth denial, when `tries` drops to 0.
    if (error.Find(FileErrors::kAccessDenied).IsFailure() && --tries > 0) {
      std::this_thread::sleep_for(kOpenPause);
      continue;
    }
    if (error.IsFailure()) Common::ThrowError(error);
    if (!file)
      Common::ThrowError(
          Common::Error(FileErrors::kOpenError, FileErrors::Text(FileErrors::kOpenError), ERROR_LOCATION));
    return LoadCertificate(*file);
  }
}

std::unique_ptr<Network::CertificateObject> RenewableCertificateStorage::RequestNewCertificate() {
  Common::Guid guid;
  if (!Common::GenerateGuid(guid, 0)) {
    Common::ThrowError(
        Common::Error(FileErrors::kCreateError, FileErrors::Text(FileErrors::kCreateError), ERROR_LOCATION));
  }
  const std::string folder = FolderPath(*folder_);
  // The temporary name is unique and lies in the target folder, so the rename stays within one
  // directory. The object is declared before the try so that the handler can still remove the
  // file.
  TemporaryFile temporary(folder + "/" + Common::GuidToString(guid));
  std::unique_ptr<Common::MemoryFile> pem = Common::CreateMemoryFile();
  try {
    // Done before the request, so a folder that cannot be created does not cost a certificate
    // issued in vain.
    CreatePrivateFolders(folder);
    std::string cipher;
    std::unique_ptr<RegistrationServer> client = CreateRegistrationServerApi(*parameters_, cipher);
    client->CreateCertificate(cipher, *pem);
    client.reset();
    Cleanse(cipher);
    pem->Rewind();
    // Parsing comes before writing: an answer that is no valid pair throws here and leaves the
    // stored file as it was.
    std::unique_ptr<Network::CertificateObject> certificate = LoadCertificate(*pem);
    std::string bytes(reinterpret_cast<const char*>(pem->GetData()), static_cast<std::size_t>(pem->GetSize()));
    temporary.Write(bytes);
    Cleanse(bytes);
    Common::Error renamed = temporary.RenameTo(folder + "/" + Common::ConvertToUtf8(fileName_));
    // A failed rename is only traced, since the certificate itself is good and is still returned.
    // The final name then keeps its earlier state, and the next GetCertificate starts from that.
    if (renamed.IsFailure()) {
      Common::TraceError(1, renamed);
      temporary.Remove();
    }
    // The key does not stay in memory longer than needed.
    const std::string zeros(static_cast<std::size_t>(pem->GetSize()), '\0');
    std::size_t written = 0;
    // Loading left the position at the end of the text; without this seek the zeros would land
    // behind the key and not over it.
    pem->SeekSet(0);
    pem->Write(zeros.data(), zeros.size(), written);
    return certificate;
  } catch (const Common::Error& error) {
    temporary.Remove();
    Common::TraceError(4, error);
    throw;
  }
}

// The new certificate object is dropped; the stored file is what lasts. Errors of the request
// reach the caller, but a failed rename does not.
void RenewableCertificateStorage::Renew(int) { RequestNewCertificate(); }

namespace {

// The end of a listing is no failure of an open.
bool Counts(const Common::Error& error) { return error.IsFailure() && error.GetCode() != 0x40002; }

// `line` tells the two failing steps apart in the error's location: 41 for the base folder, 58 for
// the product folder.
[[noreturn]] void ThrowCommonDataDirectoryError(const Common::Error& reason, std::uint32_t line) {
  Common::Error error(kErrorCommonDataDirectory,
                      "Failed to open the directory that contains application data that is common for all users.",
                      ERROR_LOCATION_AT("GetProductCommonDataDirectory", line));
  error.AddReason(reason);
  Common::ThrowError(error);
}

}  // namespace

std::unique_ptr<i_dir> GetProductCommonDataDirectory() {
  const std::unique_ptr<FileManagement::VFS> vfs = FileManagement::GetProvider(u"avfs:/localos");
  const std::unique_ptr<i_dir> root = vfs->OpenRootDir();
  const std::unique_ptr<i_dir> special(root->OpenSpecialDir(143));  // "/usr/local"
  // The null test must come before special->LastError(), which would otherwise go through a null
  // pointer.
  if (Counts(root->LastError()) || !special || Counts(special->LastError())) {
    ThrowCommonDataDirectoryError(root->LastError(), 41);
  }

  const Common::UChar separator = special->GetPathSeparator();
  const Common::UChar* base = special->GetFullPath();
  // No separator is added after the base, so the base path has to end with one: "/usr/local/" +
  // maker + "/" + server + "/".
  Common::UString path = base ? base : u"";
  path += Common::GetMessageText(Common::Msg::MakerFolderName);
  path += separator;
  path += Common::GetMessageText(Common::Msg::ServerFolderName);
  path += separator;
  if (Counts(special->LastError())) ThrowLoggedError(special->TakeError());

  std::unique_ptr<i_dir> result(root->OpenDir(path.c_str()));
  if (Counts(root->LastError()) || !result || Counts(result->LastError())) {
    // Picks the most specific reason at hand: the root's error if it counts, else the error of the
    // opened folder, else NoError when the open gave null without any error.
    ThrowCommonDataDirectoryError(Counts(root->LastError()) ? root->LastError()
                                  : result                  ? result->LastError()
                                                            : Common::NoError,
                                  58);
  }
  return result;
}

}  // namespace Tevlar
