// URIs of the HTTP model. SimpleUri keeps its parts as narrow texts and its
// query only as text (its query fields keep nothing); SimpleUri::Parse splits a
// URL text into scheme, host, port, path and query without decoding.
#pragma once

#include <cstdint>
#include <string>

#include "common/non_copyable.h"

namespace Http {

struct UriAuthority {
  std::string UserInfo;  // carried along unchanged
  std::string Password;  // carried along unchanged
  std::string Host;
  std::int32_t Port = 0;  // 0 when no port is named
};

struct UriPath {
  std::string Path;  // the whole path, beginning with "/"
  // Carried along and copied unchanged.
  std::string Directory;
  std::string File;
  std::string Extension;
  std::string Parameters;
};

class UriFieldVisitor : public Common::NonCopyable {
 public:
  virtual ~UriFieldVisitor() = default;
  virtual void Visit(const std::string& name, const std::string& value) = 0;
};

// Query fields. Implementations that keep fields order them by name (byte by
// byte), allow a name several times, and visit in that order; TryGet gives the
// first value of a name; Set replaces every field of the name by one; Add adds
// one more and gives true when it is the only one of its name.
class UriQuery : public Common::NonCopyable {
 public:
  virtual ~UriQuery() = default;
  virtual void Visit(UriFieldVisitor& visitor) const = 0;
  virtual bool TryGet(const std::string& name, std::string& value) const = 0;
  virtual void Set(const std::string& name, const std::string& value) = 0;
  virtual bool Add(const std::string& name, const std::string& value) = 0;
};

class Uri : public Common::NonCopyable {
 public:
  virtual ~Uri() = default;
  virtual std::string GetScheme() const = 0;
  virtual void SetScheme(const std::string& scheme) = 0;
  virtual UriAuthority GetAuthority() const = 0;
  virtual void SetAuthority(const UriAuthority& authority) = 0;
  virtual UriPath GetPath() const = 0;
  virtual void SetPath(const UriPath& path) = 0;
  virtual std::string GetQuery() const = 0;
  virtual void SetQuery(const std::string& query) = 0;
  // Appends `part`, after "&" when the query is not empty.
  virtual void AddQuery(const std::string& part) = 0;
  virtual const UriQuery& GetQueryFields() const = 0;
  virtual UriQuery& GetQueryFields() = 0;
  virtual std::string GetFragment() const = 0;
  virtual void SetFragment(const std::string& fragment) = 0;
};

// Keeps no fields: visits nothing, finds nothing, adds nothing.
class StdMapUriQuery : public UriQuery {
 public:
  void Visit(UriFieldVisitor&) const override {}
  bool TryGet(const std::string&, std::string&) const override { return false; }
  void Set(const std::string&, const std::string&) override {}
  bool Add(const std::string&, const std::string&) override { return false; }
};

class SimpleUri : public Uri {
 public:
  std::string GetScheme() const override { return scheme_; }
  void SetScheme(const std::string& scheme) override { scheme_ = scheme; }
  UriAuthority GetAuthority() const override { return authority_; }
  void SetAuthority(const UriAuthority& authority) override { authority_ = authority; }
  UriPath GetPath() const override { return path_; }
  void SetPath(const UriPath& path) override { path_ = path; }
  std::string GetQuery() const override { return query_; }
  void SetQuery(const std::string& query) override { query_ = query; }
  void AddQuery(const std::string& part) override;
  const UriQuery& GetQueryFields() const override { return fields_; }
  UriQuery& GetQueryFields() override { return fields_; }
  std::string GetFragment() const override { return fragment_; }
  void SetFragment(const std::string& fragment) override { fragment_ = fragment; }

  // Fills `uri` (all texts empty, port 0) from `url`: "scheme://" only when
  // "://" follows the first ":"; host up to the first "/" (or "?"); a port after
  // ":" in the host part; the path from "/" up to "?"; the query after "?". A
  // "#" stays in the path or query; the fragment is never filled.
  static void Parse(const std::string& url, SimpleUri& uri);

 private:
  std::string scheme_;
  UriAuthority authority_;
  UriPath path_;
  std::string query_;
  StdMapUriQuery fields_;
  std::string fragment_;
};

}  // namespace Http
