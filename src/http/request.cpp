/*
 * Holds the body replacement shared by owning requests and responses, and builds a request from
 * URL text.
 */
#include "http/request.h"

namespace Http {

const char ItemIdForbiddenCharacters[] = "/{}= <>!?&#:;\"'~+[]|`^\\";

void ReplaceBody(std::unique_ptr<Body>& slot, std::unique_ptr<Body> body) {
  if (!body) body = CreateEmptyBody();
  // Move assignment would delete the old object, which is also the new one, and leave the slot
  // dangling.
  if (body.get() == slot.get()) {
    (void)body.release();  // the same object: the slot keeps its one owner
    return;
  }
  slot = std::move(body);
}

SimpleRequest::SimpleRequest(std::uint8_t version, std::uint8_t method, const std::string& url,
                             const std::map<std::string, std::string>& headers, std::unique_ptr<Body> body)
    : OwningRequest(version, method, headers, std::move(body)) {
  SimpleUri::Parse(url, uri_);
}

}  // namespace Http
