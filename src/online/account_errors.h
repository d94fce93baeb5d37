// Error codes of the online account client (facility 0x127) and the codes of
// the server that its callers see.
#pragma once

#include <cstdint>

namespace Backup::Online {

// The codes of this facility are 0x127 in the upper bits plus a number in the low 16: 0x12700D0 is
// 0x1270000 + 0xD0. Filters look errors up by code, so a new constant needs a number not yet
// taken.
inline constexpr std::uint32_t kErrorTraceEvent = 0x1270000;
inline constexpr std::uint32_t kErrorTransportLibrary = 0x1270002;
inline constexpr std::uint32_t kErrorBadCredentials = 0x1270003;
inline constexpr std::uint32_t kErrorBrandAccountDisabled = 0x1270004;
inline constexpr std::uint32_t kErrorAccountAbsent = 0x1270005;
inline constexpr std::uint32_t kErrorUnexpectedResponse = 0x1270006;
inline constexpr std::uint32_t kErrorGetActiveSubaccount = 0x127000A;
inline constexpr std::uint32_t kErrorSubaccountAbsent = 0x12700A1;
inline constexpr std::uint32_t kErrorCipherMissing = 0x12700A6;
inline constexpr std::uint32_t kErrorGetRedirect = 0x12700A7;
inline constexpr std::uint32_t kErrorGetAllSubaccounts = 0x12700A8;
inline constexpr std::uint32_t kErrorSetDesc = 0x12700AA;
inline constexpr std::uint32_t kErrorParseResponse = 0x12700AC;
// The default filter lets an attempt be repeated only for errors that hold this code, and not if
// they also hold kErrorAccessDenied.
inline constexpr std::uint32_t kErrorConnection = 0x12700AE;
inline constexpr std::uint32_t kErrorCheckAccount = 0x12700AF;
inline constexpr std::uint32_t kErrorFactoryNotInitialized = 0x12700B0;
inline constexpr std::uint32_t kErrorSubaccountDisabled = 0x12700B5;
inline constexpr std::uint32_t kErrorBadSubaccount = 0x12700B6;
inline constexpr std::uint32_t kErrorInvalidSubaccount = 0x12700B7;
inline constexpr std::uint32_t kErrorServerInternal = 0x12700B9;  // also: a number that does not convert
inline constexpr std::uint32_t kErrorDataCenter = 0x12700BC;
inline constexpr std::uint32_t kErrorRequestFailed = 0x12700BD;
inline constexpr std::uint32_t kErrorSubaccountNotFound = 0x12700C3;
inline constexpr std::uint32_t kErrorSetStorageSize = 0x12700CD;
inline constexpr std::uint32_t kErrorInvalidFileObject = 0x12700CE;
// Thrown while a request is being created, before its attempt loop exists, so no handler is asked
// about it.
inline constexpr std::uint32_t kErrorSigningKeyMissing = 0x12700D0;
inline constexpr std::uint32_t kErrorGetAccessToken = 0x12700FA;

// Codes of other layers that the client gives or looks for.
inline constexpr std::uint32_t kErrorAccessDenied = 0x40014;
// Thrown when a request handler is built over a null handler, filter or interaction object.
inline constexpr std::uint32_t kErrorInvalidUsage = 0x4001F;
inline constexpr std::uint32_t kErrorXmlFormat = 0x980329;
inline constexpr std::uint32_t kErrorMemoryFileCreate = 0x98032A;
inline constexpr std::uint32_t kErrorMemoryFileWrite = 0x98032B;
// An error that holds this code or the next one is kept from the interacting handler by
// ServerSideErrorsFilter, so the attempts end without a question.
inline constexpr std::uint32_t kErrorServerSide1 = 0x980060;
inline constexpr std::uint32_t kErrorServerSide2 = 0x980061;
inline constexpr std::uint32_t kErrorUtf16ToUtf8 = 0xE60003;
inline constexpr std::uint32_t kErrorWrongAccountType = 0x2A00003;
inline constexpr std::uint32_t kErrorInvalidAccountCredentials = 0x2A0000B;

}  // namespace Backup::Online
