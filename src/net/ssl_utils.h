// Small services over OpenSSL shared by the TLS, certificate and key code:
// the one-time library start-up, the release of a thread's library state,
// two ways of turning the calling thread's
// OpenSSL error queue into a Common::Error (both leave the queue empty), BIOs
// that read and write open file descriptors, the mapping between the
// program's key types and OpenSSL's, and an upper-case hex encoder.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"

namespace Network {

inline constexpr std::uint32_t kErrorSsl = 0x30411;
inline constexpr std::uint32_t kErrorKeyType = 0x303FC;

// Loads the SSL library's error strings once per process; safe to call from
// any thread, any number of times.
void InitializeSsl();

// Frees the calling thread's OpenSSL state (error queue, random generators)
// now rather than when the thread ends. A detached thread calls it before its
// last signal, after which the process may end while the thread still runs.
// A later OpenSSL call on the thread makes the state anew.
void ReleaseThreadSslState();

// `error` with the queued OpenSSL errors as its reasons, oldest first (each a
// 0x30411 record with the fields SSLErrorCode, ErrorString, File, Line and
// Data). The error's own reasons are replaced. The result is traced at level
// 1; the caller throws it.
Common::Error RaiseSslError(const Common::Error& error);
// One 0x30411 error whose text is "<text>: \n" and one line per queued
// OpenSSL error, oldest first; no error when nothing was queued.
Common::Error GetSslErrors(const char* text);

// A BIO owner; empty when OpenSSL could not make the BIO.
using BioOwner = std::shared_ptr<BIO>;
BioOwner CreateBio(const BIO_METHOD* method);
// A "ri_file" BIO over a readable, seekable descriptor. Line reads (gets)
// leave the descriptor's position right after the line, so that several PEM
// blocks can be read one after the other; plain reads, tell, seek and end
// tests serve OpenSSL's key decoders. The descriptor is not owned and must
// outlive the BIO.
BioOwner CreateFileReadBio(int fd);
// An "o_file" BIO that writes to the descriptor (not owned).
BioOwner CreateFileWriteBio(int fd);

// Program key types: 1, 2 RSA; 3, 4 DSA; 5 DH; 6 EC. Others throw 0x303FC.
int KeyType2EVP(std::uint32_t keyType);
// OpenSSL's RSA, DSA, DH and EC types to 1, 3, 5, 6; others throw 0x303FC.
std::uint32_t EVP2KeyType(int evpType);

// Writes 2 * count upper-case hex digits and a terminating zero to `out`.
void EncodeHexUpper(std::size_t count, const unsigned char* bytes, char* out);

}  // namespace Network
