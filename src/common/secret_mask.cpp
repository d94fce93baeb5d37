/*
 * Shortens a secret for display: "0123456789ab" becomes "0123***", while eleven characters give
 * "***".
 */
#include "common/secret_mask.h"

namespace Common {

std::string MaskSecret(const std::string& secret) {
  if (secret.empty()) return secret;
  if (secret.size() < 12) return "***";
  return secret.substr(0, 4) + "***";
}

}  // namespace Common
