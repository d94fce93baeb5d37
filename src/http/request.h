// Requests and responses of the HTTP model. Each owns its URI, headers and
// body (never null: a null body given to SetBody becomes an empty one) and is
// handed on by exclusive ownership; it belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "http/body.h"
#include "http/headers.h"
#include "http/uri.h"

namespace Http {

// The characters that make an item identifier be stored escaped.
extern const char ItemIdForbiddenCharacters[];

class Request : public Common::NonCopyable {
 public:
  virtual ~Request() = default;
  virtual void* GetContext() const = 0;
  virtual void SetContext(void* context) = 0;
  virtual std::string GetPeer() const = 0;
  virtual void SetPeer(const std::string& peer) = 0;
  virtual std::uint8_t GetVersion() const = 0;
  virtual void SetVersion(std::uint8_t version) = 0;
  virtual std::uint8_t GetMethod() const = 0;
  virtual void SetMethod(std::uint8_t method) = 0;
  virtual const Uri& GetUri() const = 0;
  virtual const Headers& GetHeaders() const = 0;
  virtual Uri& GetUri() = 0;
  virtual Headers& GetHeaders() = 0;
  virtual Body* GetBody() = 0;
  virtual void SetBody(std::unique_ptr<Body> body) = 0;
};

class Response : public Common::NonCopyable {
 public:
  virtual ~Response() = default;
  virtual std::uint16_t GetStatus() const = 0;
  virtual void SetStatus(std::uint16_t status) = 0;
  virtual const Headers& GetHeaders() const = 0;
  virtual Headers& GetHeaders() = 0;
  virtual Body* GetBody() = 0;
  virtual void SetBody(std::unique_ptr<Body> body) = 0;
};

// Replaces `slot`'s body by `body` (an empty body for null); nothing happens
// when `body` is the one already held.
void ReplaceBody(std::unique_ptr<Body>& slot, std::unique_ptr<Body> body);

// A request that owns every part it answers for, its URI of type `UriType`
// (a Uri): the accessors of all the requests the system makes itself.
template <typename UriType>
class OwningRequest : public Request {
 public:
  void* GetContext() const override { return context_; }
  void SetContext(void* context) override { context_ = context; }
  std::string GetPeer() const override { return peer_; }
  void SetPeer(const std::string& peer) override { peer_ = peer; }
  std::uint8_t GetVersion() const override { return version_; }
  void SetVersion(std::uint8_t version) override { version_ = version; }
  std::uint8_t GetMethod() const override { return method_; }
  void SetMethod(std::uint8_t method) override { method_ = method; }
  const Uri& GetUri() const override { return uri_; }
  const Headers& GetHeaders() const override { return headers_; }
  Uri& GetUri() override { return uri_; }
  Headers& GetHeaders() override { return headers_; }
  Body* GetBody() override { return body_.get(); }
  void SetBody(std::unique_ptr<Body> body) override { ReplaceBody(body_, std::move(body)); }

 protected:
  // Context null, peer empty, the headers copied; a null body becomes an
  // empty one.
  OwningRequest(std::uint8_t version, std::uint8_t method, const std::map<std::string, std::string>& headers,
                std::unique_ptr<Body> body)
      : headers_(headers), version_(version), method_(method), body_(body ? std::move(body) : CreateEmptyBody()) {}

  UriType uri_;
  StdMapHeaders headers_;

 private:
  void* context_ = nullptr;
  std::string peer_;
  std::uint8_t version_;
  std::uint8_t method_;
  std::unique_ptr<Body> body_;
};

class SimpleRequest : public OwningRequest<SimpleUri> {
 public:
  // Context null, peer empty, the URI parsed from `url`, the headers copied.
  SimpleRequest(std::uint8_t version, std::uint8_t method, const std::string& url,
                const std::map<std::string, std::string>& headers, std::unique_ptr<Body> body);
};

class SimpleResponse : public Response {
 public:
  // No headers, an empty body.
  explicit SimpleResponse(std::uint16_t status) : status_(status), body_(CreateEmptyBody()) {}

  std::uint16_t GetStatus() const override { return status_; }
  void SetStatus(std::uint16_t status) override { status_ = status; }
  const Headers& GetHeaders() const override { return headers_; }
  Headers& GetHeaders() override { return headers_; }
  Body* GetBody() override { return body_.get(); }
  void SetBody(std::unique_ptr<Body> body) override { ReplaceBody(body_, std::move(body)); }

 private:
  std::uint16_t status_;
  StdMapHeaders headers_;
  std::unique_ptr<Body> body_;
};

}  // namespace Http
