// A phone's HTTP/1.1 connection to the server on 127.0.0.1, kept alive between
// requests, as the Python phone client (tests/e2e/phone.py) makes them: the
// headers Host, Accept-Encoding: identity, Content-Length (on POST and PUT, also
// for an empty body), Authorization: Bearer TOKEN and Cookie with every cookie the
// server has set so far. An answer is read in full; a status not among the
// expected ones throws std::runtime_error with the status and the start of the
// body. A request on a reused connection that the server had closed is sent
// once more on a new one; "Connection: close" in an answer closes it.
// Not thread-safe: one connection, one request at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace PhoneJourney {

// Cookies by name, in the order the server first set them.
using Cookies = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  HttpClient(std::uint16_t port, std::string token, Cookies* cookies);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET (empty `body`) or POST of `body`; throws unless the status is in `expect`.
  [[nodiscard]] Answer Get(const std::string& target, std::initializer_list<int> expect = {200, 204});
  [[nodiscard]] Answer Post(const std::string& target, std::string body,
                            std::initializer_list<int> expect = {200, 204});
  // PUT of `body`, as a WebDAV client stores a file.
  [[nodiscard]] Answer Put(const std::string& target, std::string body, std::initializer_list<int> expect = {201, 204});
  // A GET whose body, when the status is a success, goes to `sink` as it
  // arrives instead of into the answer; throws unless the status is in `expect`.
  // A non-empty `range` is sent as the Range header ("bytes=0-1023").
  using BodySink = std::function<void(const char* bytes, std::size_t size)>;
  int GetInto(const std::string& target, const BodySink& sink, std::initializer_list<int> expect = {200, 204},
              const std::string& range = std::string());
  // Reads up to `size` bytes of a body into `into`; gives their count, 0 at its end.
  using BodyReader = std::function<std::size_t(std::uint8_t* into, std::size_t size)>;
  // A GET on a connection of its own whose answer (status 200) `consume`
  // reads through the reader it is given, as the body arrives. A body that
  // ends early or a broken connection throws.
  void Download(const std::string& target, const std::function<void(const BodyReader&)>& consume);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace PhoneJourney
