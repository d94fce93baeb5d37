// For tests: the exact request document of a GetRedirect call for a password
// login as "u@x.io" with subaccount -1.
#pragma once

#include <string>

namespace OnlineTesting {

// `sign` and `passwordDigest` are the lower-case MD5 texts the document carries.
inline std::string PasswordRedirectDocument(const std::string& sign, const std::string& passwordDigest) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE RequestRPC>\n"
         "<RequestRPC version=\"3.0\">\n"
         "<Action>GetRedirect</Action>\n"
         "<Sign>" +
         sign +
         "</Sign>\n"
         "<Data><Account>u@x.io</Account>\n"
         "<BrandId>1</BrandId>\n"
         "<Client>FNW11 Agent</Client>\n"
         "<EmailAddress>u@x.io</EmailAddress>\n"
         "<Password>" +
         passwordDigest +
         "</Password>\n"
         "<Subaccount>-1</Subaccount>\n"
         "</Data>\n"
         "</RequestRPC>\n";
}

}  // namespace OnlineTesting
