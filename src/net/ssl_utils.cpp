/*
 * Adapts OpenSSL's error queue, BIO objects and key type numbers to the forms the program uses.
 * The file BIOs keep no buffer or position of their own: the descriptor travels in the BIO's data
 * pointer, each callback that does I/O takes it from there, and the position is the one the kernel
 * keeps for the descriptor. The error functions remove what they read from the calling thread's
 * queue, so an error is reported by whichever of them runs first, and they must run on the thread
 * where the OpenSSL call failed.
 */
#include "net/ssl_utils.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/trace.h"

namespace Network {

namespace {

// RaiseSslError passes its values in the order of this list, so a change to one needs the same
// change to the other.
const Common::ErrorFieldKind kSslErrorKind("SSLErrorCode,ErrorString,File,Line,Data,$module",
                                           {{"SSLErrorCode", Common::ErrorFieldType::Number},
                                            {"ErrorString", Common::ErrorFieldType::Text},
                                            {"File", Common::ErrorFieldType::Text},
                                            {"Line", Common::ErrorFieldType::Number},
                                            {"Data", Common::ErrorFieldType::Text}});

// Undoes the cast in CreateFileBio. The pointer is never followed; descriptor 0 is stored as a
// null pointer and is still valid here.
int DescriptorOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// Goes on after a partial write until all bytes are out. If a later write fails, the count so far
// is returned, so -1 means that nothing was written.
int WriteToFile(BIO* bio, const char* data, int size) {
  const int fd = DescriptorOf(bio);
  int written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, static_cast<std::size_t>(size - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return written > 0 ? written : -1;
    written += static_cast<int>(n);
  }
  return written;
}

// One line (or size - 1 bytes of it) per call; the descriptor is moved back
// to just after what was returned.
int ReadLineFromFile(BIO* bio, char* buffer, int size) {
  // There must be room for at least one byte and the terminator; otherwise a read of 0 bytes would
  // look like the end of the file.
  if (size < 2) return 0;
  const int fd = DescriptorOf(bio);
  ssize_t n;
  do {
    n = ::read(fd, buffer, static_cast<std::size_t>(size - 1));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0 || buffer[0] == 0) return 0;
  const void* newline = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
  // For "ab\ncd" read in one go, n is 5 and the newline is at index 2, so kept is 3 and the
  // position moves back by 2, to "cd". Without a newline all n bytes are kept.
  const ssize_t kept = newline ? static_cast<const char*>(newline) - buffer + 1 : n;
  // At most size - 1 bytes were read, so the terminator still fits.
  buffer[kept] = 0;
  // Moving back fails on a pipe or socket, which is why the descriptor must be seekable.
  if (kept < n && ::lseek(fd, -(n - kept), SEEK_CUR) < 0) return -1;
  return static_cast<int>(kept);
}

// Plain reads and the position controls: OpenSSL 3's key decoders read
// blocks and seek back rather than reading lines.
int ReadFromFile(BIO* bio, char* buffer, int size) {
  ssize_t n;
  do {
    n = ::read(DescriptorOf(bio), buffer, static_cast<std::size_t>(size));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// Answers position queries and moves the descriptor itself. BIO_reset passes 0 as the number, so
// it goes to the start of the file, not to where the descriptor stood when the BIO was made.
long ControlFile(BIO* bio, int command, long number, void*) {
  const int fd = DescriptorOf(bio);
  switch (command) {
    case BIO_C_FILE_TELL:
    case BIO_CTRL_INFO: return static_cast<long>(::lseek(fd, 0, SEEK_CUR));
    case BIO_C_FILE_SEEK:
    case BIO_CTRL_RESET: return static_cast<long>(::lseek(fd, number, SEEK_SET));
    case BIO_CTRL_EOF: {
      struct stat status;
      off_t position = ::lseek(fd, 0, SEEK_CUR);
      // When the position or size cannot be found, the answer is "at the end", so a caller that
      // reads until the end stops.
      return (position < 0 || ::fstat(fd, &status) != 0) ? 1 : (position >= status.st_size ? 1 : 0);
    }
    // Nothing is buffered, so there is nothing to flush.
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int DestroyFileBio(BIO*) { return 1; }  // the descriptor belongs to the caller

const BIO_METHOD* FileWriteMethod() {
  // Built once, on the first call, even when threads race for it. It is never freed, because BIOs
  // point to it for as long as they live. If the allocation fails, the null stays and
  // CreateFileBio returns an empty owner.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_FILE, "o_file");
    if (m) {
      BIO_meth_set_write(m, WriteToFile);
      BIO_meth_set_destroy(m, DestroyFileBio);
    }
    return m;
  }();
  return method;
}

const BIO_METHOD* FileReadMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_FILE, "ri_file");
    if (m) {
      // Line and block reads work on the same kernel position, so both can be mixed on one BIO.
      BIO_meth_set_gets(m, ReadLineFromFile);
      BIO_meth_set_read(m, ReadFromFile);
      BIO_meth_set_ctrl(m, ControlFile);
      BIO_meth_set_destroy(m, DestroyFileBio);
    }
    return m;
  }();
  return method;
}

BioOwner CreateFileBio(const BIO_METHOD* method, int fd) {
  if (!method) return {};
  BioOwner bio = CreateBio(method);
  if (bio) {
    BIO_set_data(bio.get(), reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // OpenSSL refuses to read from or write to a BIO that is not marked as initialized, and these
    // methods have no create callback that would do it.
    BIO_set_init(bio.get(), 1);
  }
  return bio;
}

}  // namespace

void InitializeSsl() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until the strings are loaded.
  std::call_once(once,
                 [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

void ReleaseThreadSslState() { OPENSSL_thread_stop(); }

Common::Error RaiseSslError(const Common::Error& error) {
  std::vector<Common::Error> records;  // oldest first
  const char* file = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  // Each call removes the oldest entry; code 0 means that the queue is empty.
  while (unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    // The data is readable text only when ERR_TXT_STRING is set; otherwise the field stays empty.
    const char* dataText = (data && (flags & ERR_TXT_STRING)) ? data : "";
    records.emplace_back(kErrorSsl, ERR_reason_error_string(code), kSslErrorKind,
                         std::initializer_list<Common::ErrorFieldValue>{code, text, file ? file : "", line, dataText},
                         ERROR_LOCATION);
  }
  Common::Error chain;
  // Links from the newest back, so each record receives a finished tail. With A, B, C queued in
  // that order, C stands alone, B gets C and A gets B, so the chain reads A, B, C.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (chain.IsFailure()) it->AddReason(chain);
    chain = *it;
  }
  Common::Error result = error;
  // With an empty queue the chain is a success value, which leaves the result without a reason.
  result.AddReason(chain);
  try {
    Common::TraceError(Common::kTraceDebug, result);
  } catch (...) {
    // The error is still reported to the caller.
  }
  return result;
}

Common::Error GetSslErrors(const char* text) {
  std::string message = std::string(text) + ": \n";
  bool any = false;
  while (unsigned long code = ERR_get_error()) {
    char line[120];
    // Cuts a long text to fit the buffer and still terminates it.
    ERR_error_string_n(code, line, sizeof line);
    message += line;
    message += '\n';
    any = true;
  }
  if (!any) return Common::Error();
  return Common::Error(kErrorSsl, message, ERROR_LOCATION);
}

BioOwner CreateBio(const BIO_METHOD* method) {
  BIO* bio = BIO_new(method);
  if (!bio) return {};
  // BIO_free runs when the last copy of the owner goes; it frees this BIO only, not others chained
  // to it.
  return BioOwner(bio, BIO_free);
}

BioOwner CreateFileReadBio(int fd) { return CreateFileBio(FileReadMethod(), fd); }

BioOwner CreateFileWriteBio(int fd) { return CreateFileBio(FileWriteMethod(), fd); }

int KeyType2EVP(std::uint32_t keyType) {
  switch (keyType) {
    case 1:
    case 2: return EVP_PKEY_RSA;
    case 3:
    case 4: return EVP_PKEY_DSA;
    case 5: return EVP_PKEY_DH;
    case 6: return EVP_PKEY_EC;
    default: Common::ThrowError(Common::Error(kErrorKeyType, ERROR_LOCATION));
  }
}

// Not a full inverse of KeyType2EVP: 2 becomes RSA and comes back as 1, and 4 becomes DSA and
// comes back as 3.
std::uint32_t EVP2KeyType(int evpType) {
  switch (evpType) {
    case EVP_PKEY_RSA: return 1;
    case EVP_PKEY_DSA: return 3;
    case EVP_PKEY_DH: return 5;
    case EVP_PKEY_EC: return 6;
    default: Common::ThrowError(Common::Error(kErrorKeyType, ERROR_LOCATION));
  }
}

// The high half of each byte comes first: 0x3C gives 3, then 12, so "3C". The output needs 2 *
// count + 1 bytes; a count of 0 writes just the terminator.
void EncodeHexUpper(std::size_t count, const unsigned char* bytes, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 0xF];
  }
  *out = 0;
}

}  // namespace Network
