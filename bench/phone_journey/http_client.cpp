#include "bench/phone_journey/http_client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace PhoneJourney {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpClient::State {
  State(std::uint16_t port, std::string token, Cookies* cookies)
      : port(port), token(std::move(token)), cookies(cookies) {}

  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  std::vector<char> piece = std::vector<char>(1 << 20);  // a body's bytes on their way to its sink
  std::uint16_t port;
  std::string token;
  Cookies* cookies;

  void Connect() {
    buffer.clear();
    buffer.reserve(64 << 10);  // Beast reads at most the buffer's free space at a time
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
  }

  void Close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  http::request<http::string_body> Request(http::verb method, const std::string& target, std::string body,
                                           const std::string& range = std::string()) const {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::accept_encoding, "identity");
    if (method == http::verb::post || method == http::verb::put) request.content_length(body.size());
    request.set(http::field::authorization, "Bearer " + token);
    if (!range.empty()) request.set(http::field::range, range);
    if (!cookies->empty()) {
      std::string header;
      for (const auto& [name, value] : *cookies) header += (header.empty() ? "" : "; ") + name + "=" + value;
      request.set(http::field::cookie, header);
    }
    request.body() = std::move(body);
    return request;
  }

  // Keeps the cookies of every Set-Cookie header (name=value up to the first ';').
  void KeepCookies(const http::fields& fields) {
    for (const auto& field : fields) {
      if (field.name() != http::field::set_cookie) continue;
      const std::string value(field.value());
      const std::size_t equals = value.find('=');
      const std::string name = TrimSpace(value.substr(0, equals));
      const std::string rest = equals == std::string::npos ? "" : value.substr(equals + 1);
      const std::string text = rest.substr(0, rest.find(';'));
      auto known = std::find_if(cookies->begin(), cookies->end(), [&](const auto& c) { return c.first == name; });
      if (known != cookies->end()) {
        known->second = text;
      } else {
        cookies->emplace_back(name, text);
      }
    }
  }

  static std::string TrimSpace(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
  }

  // Sends one request and reads its answer in full, its body into the answer
  // or, when the status is a success, into `sink` if there is one; a reused
  // connection that the server had closed before answering is replaced once.
  Answer Exchange(http::verb method, const std::string& target, std::string body,
                  const HttpClient::BodySink* sink = nullptr, const std::string& range = std::string()) {
    http::request<http::string_body> request = Request(method, target, std::move(body), range);
    for (int attempt = 0;; ++attempt) {
      const bool reused = socket.is_open();
      if (!reused) Connect();
      boost::system::error_code error;
      http::write(socket, request, error);
      http::response_parser<http::buffer_body> parser;
      if (!error) http::read_header(socket, buffer, parser, error);
      const bool answered = !error;
      Answer answer;
      const auto keep = [&](const char* bytes, std::size_t size) { answer.body.append(bytes, size); };
      if (answered && sink && parser.get().result_int() / 100 == 2) {
        ReadBody(parser, *sink, error);
      } else if (answered) {
        answer.body.reserve(parser.content_length().value_or(0));
        ReadBody(parser, keep, error);
      }
      if (error) {
        Close();
        if (reused && !answered && attempt == 0 && ServerClosed(error)) continue;
        throw boost::system::system_error(error, std::string(http::to_string(method)) + " " + target);
      }
      KeepCookies(parser.get().base());
      if (!parser.get().keep_alive()) Close();
      answer.status = static_cast<int>(parser.get().result_int());
      return answer;
    }
  }

  // How a body is framed, and how far it has been read. Beast's parser reads
  // the header only: the body's bytes go from the socket straight into the
  // reader's memory, a read as large as it asks for (Beast's own body reads
  // copy 64 KiB at a time out of its buffer).
  struct Body {
    enum class Framing { kLength, kChunked, kToClose } framing;
    std::uint64_t left = 0;  // of the body (kLength), of the current chunk (kChunked)
    bool chunkRead = false;  // kChunked: a chunk's data, whose CRLF is due, was read
    bool ended = false;
  };

  static Body StartBody(const http::response_parser<http::buffer_body>& parser) {
    if (parser.is_done()) return {Body::Framing::kLength};
    if (const auto length = parser.content_length()) return {Body::Framing::kLength, *length};
    return {parser.chunked() ? Body::Framing::kChunked : Body::Framing::kToClose};
  }

  // Up to `size` bytes of the connection: those buffered first, then from the socket.
  std::size_t ReadRaw(char* into, std::size_t size, boost::system::error_code& error) {
    if (buffer.size() == 0) return socket.read_some(asio::buffer(into, size), error);
    const std::size_t count = asio::buffer_copy(asio::buffer(into, size), buffer.data());
    buffer.consume(count);
    return count;
  }

  // A line of the chunk framing, without its CRLF.
  std::string ReadLine(boost::system::error_code& error) {
    constexpr std::size_t kLongestLine = 4096;
    for (;;) {
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (const std::size_t end = text.find("\r\n"); end != std::string_view::npos) {
        std::string line(text.substr(0, end));
        buffer.consume(end + 2);
        return line;
      }
      if (text.size() > kLongestLine) error = http::error::bad_chunk;
      if (!error) buffer.commit(socket.read_some(buffer.prepare(kLongestLine), error));
      if (error) return std::string();
    }
  }

  // Reads the next chunk's size line (after the CRLF of the chunk before);
  // at the last chunk, reads the trailer and ends the body.
  void StartChunk(Body& body, boost::system::error_code& error) {
    if (body.chunkRead && !ReadLine(error).empty() && !error) error = http::error::bad_chunk;
    const std::string line = error ? std::string() : ReadLine(error);
    if (error) return;
    const char* const end = line.data() + line.size();
    const auto [sizeEnd, failure] = std::from_chars(line.data(), end, body.left, 16);
    if (failure != std::errc() || sizeEnd == line.data() || (sizeEnd != end && *sizeEnd != ';')) {
      error = http::error::bad_chunk;
      return;
    }
    body.chunkRead = true;
    if (body.left > 0) return;
    // The trailer's fields, up to an empty line.
    for (std::string field = ReadLine(error); !field.empty() && !error; field = ReadLine(error)) continue;
    body.ended = true;
  }

  // Reads up to `size` (> 0) bytes of `body` into `into`; gives their count,
  // 0 at the body's end or on an error.
  std::size_t ReadSome(Body& body, char* into, std::size_t size, boost::system::error_code& error) {
    if (body.framing == Body::Framing::kChunked && body.left == 0 && !body.ended) StartChunk(body, error);
    if (body.ended || error) return 0;
    if (body.framing == Body::Framing::kToClose) {
      const std::size_t count = ReadRaw(into, size, error);
      if (error == asio::error::eof) {
        error = {};
        body.ended = true;
      }
      return count;
    }
    if (body.left == 0) return 0;
    const std::size_t count = ReadRaw(into, static_cast<std::size_t>(std::min<std::uint64_t>(size, body.left)), error);
    body.left -= count;
    return count;
  }

  // Gives `sink` the body of the answer whose header `parser` has read, a
  // piece at a time.
  void ReadBody(const http::response_parser<http::buffer_body>& parser,
                const std::function<void(const char*, std::size_t)>& sink, boost::system::error_code& error) {
    Body body = StartBody(parser);
    while (const std::size_t size = ReadSome(body, piece.data(), piece.size(), error)) sink(piece.data(), size);
  }

  // A closed kept-alive connection shows as one of these on the first write or read.
  static bool ServerClosed(const boost::system::error_code& error) {
    return error == http::error::end_of_stream || error == asio::error::eof || error == asio::error::connection_reset ||
           error == asio::error::broken_pipe;
  }
};

namespace {

[[noreturn]] void Fail(const std::string& method, const std::string& target, int status, const std::string& body) {
  throw std::runtime_error(method + " " + target + " answered " + std::to_string(status) + ": " + body.substr(0, 500));
}

void Check(const std::string& method, const std::string& target, const Answer& answer,
           std::initializer_list<int> expect) {
  if (std::find(expect.begin(), expect.end(), answer.status) == expect.end())
    Fail(method, target, answer.status, answer.body);
}

}  // namespace

HttpClient::HttpClient(std::uint16_t port, std::string token, Cookies* cookies)
    : state_(std::make_unique<State>(port, std::move(token), cookies)) {}

HttpClient::~HttpClient() { state_->Close(); }

Answer HttpClient::Get(const std::string& target, std::initializer_list<int> expect) {
  Answer answer = state_->Exchange(http::verb::get, target, std::string());
  Check("GET", target, answer, expect);
  return answer;
}

int HttpClient::GetInto(const std::string& target, const BodySink& sink, std::initializer_list<int> expect,
                        const std::string& range) {
  const Answer answer = state_->Exchange(http::verb::get, target, std::string(), &sink, range);
  Check("GET", target, answer, expect);
  return answer.status;
}

Answer HttpClient::Post(const std::string& target, std::string body, std::initializer_list<int> expect) {
  Answer answer = state_->Exchange(http::verb::post, target, std::move(body));
  Check("POST", target, answer, expect);
  return answer;
}

Answer HttpClient::Put(const std::string& target, std::string body, std::initializer_list<int> expect) {
  Answer answer = state_->Exchange(http::verb::put, target, std::move(body));
  Check("PUT", target, answer, expect);
  return answer;
}

void HttpClient::Download(const std::string& target, const std::function<void(const BodyReader&)>& consume) {
  // A connection of its own, closed afterwards, as the Python side does it.
  State own(state_->port, state_->token, state_->cookies);
  own.Connect();
  http::write(own.socket, own.Request(http::verb::get, target, std::string()));
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // streamed, never held: a length of gigabytes is fine
  http::read_header(own.socket, own.buffer, parser);
  boost::system::error_code error;
  if (parser.get().result() != http::status::ok) {
    std::string body;
    const auto keep = [&](const char* bytes, std::size_t size) { body.append(bytes, size); };
    own.ReadBody(parser, keep, error);
    Fail("GET", target, static_cast<int>(parser.get().result_int()), body);
  }
  State::Body body = own.StartBody(parser);
  consume([&](std::uint8_t* into, std::size_t size) {
    const std::size_t count = own.ReadSome(body, reinterpret_cast<char*>(into), size, error);
    if (error) throw std::runtime_error("GET " + target + ": " + error.message());
    return count;
  });
  own.Close();
}

}  // namespace PhoneJourney
