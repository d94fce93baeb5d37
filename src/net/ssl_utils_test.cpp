/*
 * Checks the OpenSSL helpers against the real library: errors are raised into the thread's queue
 * and read back through the helpers, and keys and certificates made during the run pass through
 * file BIOs over temporary files. The error queue outlives a single test, so the error tests clear
 * it before they raise anything. The file tests also look at the descriptor's position or read the
 * file past the BIO, because the position after each read is part of what callers rely on.
 */
#include "net/ssl_utils.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/safe_close.h"
#include "common/utf8.h"
#include "net/certificate_test_util.h"

namespace Network {
namespace {

// A temporary file, removed with the object.
class TempFile {
 public:
  TempFile() {
    std::string pattern = std::string(::testing::TempDir()) + "net_ssl_XXXXXX";
    path_ = pattern;
    // mkstemp replaces the X characters in place, so it needs the writable buffer, and path_ then
    // holds the real name for the unlink.
    fd_ = ::mkstemp(path_.data());
  }
  ~TempFile() {
    SafeClose(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Goes back to the start so that a BIO made next reads the text from its beginning. A failed
  // ASSERT leaves only this function, not the test that called it.
  void Write(const std::string& text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(SslErrorsTest, GetSslErrorsListsQueuedErrorsOldestFirst) {
  ERR_clear_error();
  // An empty queue gives success, and the text passed in is not used.
  EXPECT_TRUE(GetSslErrors("nothing").IsSuccess());

  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  Common::Error e = GetSslErrors("Loading");
  EXPECT_EQ(e.GetCode(), kErrorSsl);
  char first[120], second[120];
  // The expected lines are built with the same 120-byte limit as in GetSslErrors, so a cut-off
  // text would still match.
  ERR_error_string_n(ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE), first, sizeof first);
  ERR_error_string_n(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE), second, sizeof second);
  std::u16string expected = Common::AsciiToWide(std::string("Loading: \n") + first + "\n" + second + "\n");
  EXPECT_EQ(e.Describe(), expected);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SslErrorsTest, RaiseSslErrorChainsRecordsOldestFirst) {
  ERR_clear_error();
  Common::Error own(0x9800C8, "context", ERROR_LOCATION);
  // This reason is there to be replaced: even with nothing queued, RaiseSslError must not keep it.
  own.AddReason(Common::Error(1, ERROR_LOCATION));
  Common::Error alone = RaiseSslError(own);
  EXPECT_EQ(alone.GetCode(), 0x9800C8u);
  EXPECT_TRUE(alone.GetReason().IsSuccess());  // the old reason is gone

  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  // Only the middle error carries data, so the test can tell a filled Data field from an empty
  // one.
  ERR_raise_data(ERR_LIB_PEM, PEM_R_NO_START_LINE, "detail %d", 42);
  ERR_raise(ERR_LIB_BIO, BIO_R_BROKEN_PIPE);
  Common::Error chain = RaiseSslError(own);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(chain.GetCode(), 0x9800C8u);
  // Three raised errors must give exactly three links, the oldest directly below the caller's
  // error.
  Common::Error r1 = chain.GetReason(), r2 = r1.GetReason(), r3 = r2.GetReason();
  EXPECT_TRUE(r3.GetReason().IsSuccess());
  for (const Common::Error* r : {&r1, &r2, &r3}) EXPECT_EQ(r->GetCode(), kErrorSsl);
  EXPECT_EQ(r1.GetNumberField("SSLErrorCode"), ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE));
  EXPECT_EQ(r3.GetNumberField("SSLErrorCode"), ERR_PACK(ERR_LIB_BIO, 0, BIO_R_BROKEN_PIPE));
  EXPECT_STREQ(r2.GetTextField("Data"), "detail 42");
  EXPECT_STREQ(r1.GetTextField("Data"), "");
  EXPECT_EQ(r1.Describe(),
            Common::AsciiToWide(ERR_reason_error_string(ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE))));
  // ERR_raise and ERR_raise_data record the place where they are used, so the file named here is
  // this test's own source.
  EXPECT_EQ(std::string(r2.GetTextField("File")).find("ssl_utils_test.cpp") != std::string::npos, true);
  EXPECT_GT(r2.GetNumberField("Line"), 0u);
  EXPECT_NE(std::string(r2.GetTextField("ErrorString")).find("no start line"), std::string::npos);
  EXPECT_STREQ(r1.GetFieldNames(), "SSLErrorCode,ErrorString,File,Line,Data,$module");
}

TEST(FileBioTest, ReadsCertificateThenKeyFromOneFile) {
  EvpPkeyPtr key = Testing::MakeEcKey();
  X509Ptr certificate = Testing::MakeCertificate(key.get(), "bio");
  const std::string certificatePem = Testing::ToPem(certificate.get());
  TempFile file;
  // The line between the blocks belongs to neither; the PEM reader skips it while it looks for the
  // next BEGIN line.
  file.Write(certificatePem + "# between\n" + Testing::PrivateKeyToPem(key.get()) + certificatePem);

  BioOwner bio = CreateFileReadBio(file.fd());
  ASSERT_TRUE(bio);
  X509Ptr read(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(read);
  EXPECT_EQ(X509_cmp(read.get(), certificate.get()), 0);
  // The position must be exactly at the end of the first block. Bytes read ahead and not given
  // back would be missing for the key that follows.
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), static_cast<off_t>(certificatePem.size()));
  EvpPkeyPtr readKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(readKey);
  EXPECT_EQ(EVP_PKEY_eq(readKey.get(), key.get()), 1);
  // Succeeds only if decoding the key, which may read whole blocks, also left the position before
  // the second certificate.
  X509Ptr again(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(again);
  EXPECT_EQ(X509_cmp(again.get(), certificate.get()), 0);
}

TEST(FileBioTest, LongLinesComeInPieces) {
  TempFile file;
  file.Write(std::string(10, 'a') + "\nxy");
  BioOwner bio = CreateFileReadBio(file.fd());
  // Five bytes leave room for 4 characters and the terminator. The ten letters come as 4 and 4,
  // then "aa" with its newline; that read also fetched the "x", which is given back, so the last
  // piece is "xy" without a newline.
  char buffer[5];
  std::string pieces;
  int n;
  while ((n = BIO_gets(bio.get(), buffer, sizeof buffer)) > 0) {
    EXPECT_LE(n, 4);
    EXPECT_EQ(static_cast<int>(std::strlen(buffer)), n);
    pieces += std::string(buffer) + "|";
  }
  EXPECT_EQ(pieces, "aaaa|aaaa|aa\n|xy|");
}

TEST(FileBioTest, WriteBioWritesThroughTheDescriptor) {
  EvpPkeyPtr key = Testing::MakeEcKey();
  X509Ptr certificate = Testing::MakeCertificate(key.get(), "write");
  TempFile file;
  BioOwner bio = CreateFileWriteBio(file.fd());
  ASSERT_TRUE(bio);
  ASSERT_EQ(PEM_write_bio_X509(bio.get(), certificate.get()), 1);
  const std::string expected = Testing::ToPem(certificate.get());
  // The 10 spare bytes reveal surplus output: pread would then return more than the expected size.
  std::string written(expected.size() + 10, '\0');
  // pread takes its own offset, so it does not matter that the writes left the position at the end
  // of the file.
  ASSERT_EQ(::pread(file.fd(), written.data(), written.size(), 0), static_cast<ssize_t>(expected.size()));
  written.resize(expected.size());
  EXPECT_EQ(written, expected);
}

TEST(KeyTypeTest, MapsBothWays) {
  const std::pair<std::uint32_t, int> table[] = {{1, EVP_PKEY_RSA}, {2, EVP_PKEY_RSA}, {3, EVP_PKEY_DSA},
                                                 {4, EVP_PKEY_DSA}, {5, EVP_PKEY_DH},  {6, EVP_PKEY_EC}};
  for (auto [program, evp] : table) EXPECT_EQ(KeyType2EVP(program), evp);
  EXPECT_EQ(EVP2KeyType(EVP_PKEY_RSA), 1u);
  EXPECT_EQ(EVP2KeyType(EVP_PKEY_DSA), 3u);
  EXPECT_EQ(EVP2KeyType(EVP_PKEY_DH), 5u);
  EXPECT_EQ(EVP2KeyType(EVP_PKEY_EC), 6u);
  // The values just outside the valid range of 1 to 6.
  for (std::uint32_t bad : {0u, 7u}) {
    try {
      KeyType2EVP(bad);
      // Reached only when nothing was thrown, which makes the missing exception a test failure.
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kErrorKeyType);
    }
  }
  try {
    // A type that OpenSSL knows but the program has no number for.
    EVP2KeyType(EVP_PKEY_ED25519);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kErrorKeyType);
  }
}

TEST(HexTest, EncodeHexUpper) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00};
  // The bytes cover a leading zero digit, two letters, and a zero byte, which must come out as
  // "00" and not end the text. Three bytes need 3 * 2 + 1 = 7 characters.
  char out[7];
  EncodeHexUpper(3, bytes, out);
  EXPECT_STREQ(out, "0AFF00");
  // Writes the terminator over the earlier text, so the buffer reads as empty.
  EncodeHexUpper(0, bytes, out);
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace Network
