/*
 * Turns account credentials into cloud storage access data in two stages. GetTevlarAccessData
 * first checks the credentials by a GetRedirect call to the account service;
 * CreateTevlarAccessData then builds a FesSetup over the account's storage folder and reads the
 * certificate storage, host and port from it. The setup gets an AccountParametersImpl, which
 * shares the account and can repeat GetRedirect when the registration server is asked for. The
 * helpers below report failures by throwing Common::Error, and CreateTevlarAccessData turns these
 * into returned errors.
 */
#include "online/tevlar_access_data.h"

#include "common/utf8.h"
#include "file/dir.h"
#include "http/trace.h"
#include "online/account_errors.h"
#include "online/account_parameters.h"
#include "online/account_server.h"
#include "online/certificate_storage.h"
#include "online/fes_setup.h"
#include "online/http_connection.h"

namespace Backup::Online {
namespace {

// The result also names the folder below "OnlineBackup", so changing a string here would make the
// code look for existing certificates elsewhere.
Common::UString GetAccountKindName(bool isConsumer) { return isConsumer ? u"Consumer" : u"Business"; }

// The account parameters that the front-end setup and the certificate
// storage read back.
class AccountParametersImpl : public Tevlar::AccountParameters {
 public:
  // Shared ownership keeps the account alive for as long as the setup holds these parameters.
  AccountParametersImpl(std::shared_ptr<UserAccount> account, Common::UString login, Common::UString passwordText,
                        bool isConsumer)
      : account_(std::move(account)),
        login_(std::move(login)),
        passwordText_(std::move(passwordText)),
        isConsumer_(isConsumer) {}

  void GetRegistrationServer(Common::UString& host, int& port, std::string& cipher) override {
    Common::UString wideCipher;
    // The first argument is -1 for a consumer and 0 for a business account, the same choice as in
    // GetTevlarAccessData; the two must stay in step. The override returns nothing, so a failure
    // has to leave as an exception.
    if (Common::Error error = account_->GetRedirect(isConsumer_ ? -1 : 0, host, port, wideCipher); error.IsFailure()) {
      Common::ThrowError(error);
    }
    cipher.clear();
    // Keeps the low byte of each unit and ends at the first 0. That loses nothing for the expected
    // Base64 text, whose characters are all ASCII.
    for (char16_t c : wideCipher) {
      if (c == 0) break;
      cipher += static_cast<char>(c & 0xFF);
    }
  }
  Common::UString GetLogin() override { return login_; }
  Common::UString GetPassword() override { return passwordText_; }
  Common::UString GetAccountKind() override { return GetAccountKindName(isConsumer_); }

 private:
  std::shared_ptr<UserAccount> account_;
  Common::UString login_;
  Common::UString passwordText_;
  bool isConsumer_;
};

// Throws when `result` is null (the parent's pending error, else 0x12700CE)
// or carries an error of its own (0x12700CE over it).
void ThrowIfBadDirectory(file_object* result, file_object& parent, Common::ErrorLocation location) {
  // Taken before the result is looked at. When there is a result, the parent's error is dropped
  // and just the result's own error counts.
  Common::Error pending = TakeLastError(parent);
  constexpr char16_t kInvalidObject[] = u"Internal error: An invalid file object is returned.";
  if (!result) {
    // The parent's error tells why the open failed, so it is preferred to the general one below.
    if (pending.IsFailure()) Common::ThrowError(pending);
    Common::ThrowError(Common::Error(kErrorInvalidFileObject, kInvalidObject, location));
  }
  if (Common::Error own = TakeLastError(*result); own.IsFailure()) {
    Common::Error error(kErrorInvalidFileObject, kInvalidObject, location);
    error.AddReason(own);
    Common::ThrowError(error);
  }
}

std::unique_ptr<rio_dir> GetCommonStorageDir(const Common::UString& name) {
  std::unique_ptr<i_dir> common = Tevlar::GetProductCommonDataDirectory();
  std::unique_ptr<rio_dir> writable(common->OpenRIODir());
  // Each directory is checked right after it is opened, before it is used to open the next, and
  // each check names the directory it was opened from as the parent.
  ThrowIfBadDirectory(writable.get(), *common, ERROR_LOCATION_AT("GetCommonStorageDir", 88));
  std::unique_ptr<rio_dir> sub(writable->OpenDir(name.c_str()));
  ThrowIfBadDirectory(sub.get(), *writable, ERROR_LOCATION_AT("GetCommonStorageDir", 91));
  return sub;
}

std::unique_ptr<rio_dir> GetOnlineBackupStorageDir() { return GetCommonStorageDir(u"OnlineBackup"); }

std::unique_ptr<Tevlar::FesSetup> GetCertificatesPlacement(std::shared_ptr<UserAccount> account,
                                                           const Common::UString& login,
                                                           const Common::UString& passwordText, bool isConsumer) {
  auto parameters = std::make_unique<AccountParametersImpl>(std::move(account), login, passwordText, isConsumer);
  std::unique_ptr<rio_dir> base = GetOnlineBackupStorageDir();
  std::unique_ptr<rio_dir> kindDir(base->OpenDir(GetAccountKindName(isConsumer).c_str()));
  ThrowIfBadDirectory(kindDir.get(), *base, ERROR_LOCATION_AT("GetCertificatesPlacement", 108));
  // Closes the base folder before the setup is created. This has to come after the check above,
  // which still reads the error from `base`.
  base.reset();
  return Tevlar::CreateFesSetup(std::move(parameters), std::move(kindDir), Common::UString());
}

Common::Error CreateTevlarAccessData(std::shared_ptr<UserAccount> account, const Common::UString& login,
                                     const Common::UString& passwordText, bool isConsumer,
                                     std::unique_ptr<TevlarAccessData>& out) {
  // Just Common::Error becomes a return value; an exception of another type passes through to the
  // caller.
  try {
    std::unique_ptr<Tevlar::FesSetup> setup =
        GetCertificatesPlacement(std::move(account), login, passwordText, isConsumer);
    // The record is filled completely before it is moved to `out`, so a failure in one of the
    // three getters leaves `out` as it was.
    auto record = std::make_unique<TevlarAccessData>();
    record->CertificateStorage = setup->GetCertificateStorage();
    record->FesHost = setup->GetFesHost();
    record->FesPort = setup->GetFesPort();
    out = std::move(record);
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

std::unique_ptr<AccountServer> CreateAccountServerForKind(std::uint32_t kind) {
  std::shared_ptr<RequestHandler> handler = CreateRequestHandler(nullptr);
  // GetInstance runs outside the try block of CreateTevlarAccessData, so an error it throws for
  // the kind reaches the caller of GetTevlarAccessData as an exception.
  return CreateAccountServer(GetInstance(static_cast<int>(kind)), std::move(handler));
}

}  // namespace

Common::Error ConvertAccountServerError(const Common::Error& error) {
  // Find searches the whole chain, so a refusal that lies beneath other errors is recognised too.
  if (error.Find(kErrorBadCredentials).IsFailure() || error.Find(kErrorAccountAbsent).IsFailure()) {
    Common::Error converted(kErrorInvalidAccountCredentials, u"Invalid account credentials.",
                            ERROR_LOCATION_AT("ConvertAccountServerError", 506));
    converted.AddReason(error);
    return converted;
  }
  return error;
}

Common::Error GetTevlarAccessData(const Credentials& credentials, const Common::UString& passwordText,
                                  std::uint32_t kind, std::unique_ptr<TevlarAccessData>& out) {
  // Emptied before the kind is checked, so a record from an earlier call does not survive any of
  // the error returns.
  out.reset();
  if (kind != kConsumer && kind != kBusiness) {
    Http::Trace(4, Http::kServerFacility, 'S', 0, nullptr, "Wrong account type: %d, we should not be here",
                static_cast<int>(kind));
    return Common::Error(kErrorWrongAccountType, u"Wrong account type.", ERROR_LOCATION_AT("GetTevlarAccessData", 598));
  }
  std::unique_ptr<AccountServer> server = CreateAccountServerForKind(kind);
  std::unique_ptr<UserAccount> account;
  if (Common::Error error = server->CreateUserAccount(credentials, account); error.IsFailure()) {
    return ConvertAccountServerError(error);
  }
  Common::UString host;
  Common::UString cipher;
  int port = 0;
  // The call serves as the credential check: host, port and cipher are not used further.
  // AccountParametersImpl asks for them again when the setup needs them.
  if (Common::Error error = account->GetRedirect(kind == kBusiness ? 0 : -1, host, port, cipher); error.IsFailure()) {
    Http::TraceError(
        4, 'S', 0, nullptr, error,
        kind == kBusiness ? "Wrong business account credentials: '%s'" : "Wrong consumer account credentials: '%s'",
        Common::ConvertToUtf8(credentials.Login).c_str());
    return ConvertAccountServerError(error);
  }
  // Ownership becomes shared because the account parameters keep the account too.
  std::shared_ptr<UserAccount> shared = std::move(account);
  if (Common::Error error = CreateTevlarAccessData(shared, credentials.Login, passwordText, kind == kConsumer, out);
      error.IsFailure()) {
    Http::TraceError(4, 'S', 0, nullptr, error, "Failed to get cloud access data");
    // Converted here as well, because the setup may call GetRedirect again and the service may
    // refuse the credentials at that point.
    return ConvertAccountServerError(error);
  }
  return Common::Error();
}

}  // namespace Backup::Online
