#include "http/fetch_request.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/error.h"
#include "http/url_processor.h"

namespace Http::Mobile {
namespace {

class FetchedUriQuery final : public UriQuery, public UriFieldVisitor {
 public:
  void Visit(UriFieldVisitor& visitor) const override {
    for (const auto& [name, value] : fields_) visitor.Visit(name, value);
  }
  bool TryGet(const std::string& name, std::string& value) const override {
    auto it = fields_.lower_bound(name);  // the first field of that name
    if (it == fields_.end() || it->first != name) return false;
    value = it->second;
    return true;
  }
  void Set(const std::string& name, const std::string& value) override {
    fields_.erase(name);
    fields_.emplace(name, value);
  }
  bool Add(const std::string& name, const std::string& value) override {
    fields_.emplace(name, value);  // after the fields of the same name
    return fields_.count(name) == 1;
  }
  // As a visitor: adds the field, so another query's fields can be copied in.
  void Visit(const std::string& name, const std::string& value) override { fields_.emplace(name, value); }

  bool IsEmpty() const { return fields_.empty(); }

 private:
  std::multimap<std::string, std::string> fields_;
};

// Writes the fields it visits as a query text.
class UriQueryCompiler final : public UriFieldVisitor {
 public:
  explicit UriQueryCompiler(std::ostringstream& out) : out_(out) {}
  void Visit(const std::string& name, const std::string& value) override {
    if (!first_) out_ << '&';
    out_ << name << '=' << value;
    first_ = false;
  }

 private:
  std::ostringstream& out_;
  bool first_ = true;
};

class FetchedUri final : public Uri {
 public:
  std::string GetScheme() const override { return scheme_; }
  void SetScheme(const std::string& scheme) override { scheme_ = scheme; }
  UriAuthority GetAuthority() const override { return authority_; }
  void SetAuthority(const UriAuthority& authority) override { authority_ = authority; }
  UriPath GetPath() const override { return path_; }
  void SetPath(const UriPath& path) override { path_ = path; }
  std::string GetQuery() const override {
    std::ostringstream out;
    UriQueryCompiler compiler(out);
    fields_.Visit(compiler);
    return out.str();
  }
  void SetQuery(const std::string&) override { throw std::runtime_error("Not implemented."); }
  void AddQuery(const std::string&) override { throw std::runtime_error("Not implemented."); }
  const UriQuery& GetQueryFields() const override { return fields_; }
  UriQuery& GetQueryFields() override { return fields_; }
  std::string GetFragment() const override { return fragment_; }
  void SetFragment(const std::string& fragment) override { fragment_ = fragment; }

  FetchedUriQuery& Fields() { return fields_; }

 private:
  std::string scheme_;
  UriAuthority authority_;
  UriPath path_;
  FetchedUriQuery fields_;
  std::string fragment_;
};

class FetchedRequest final : public OwningRequest<FetchedUri> {
 public:
  FetchedRequest() : OwningRequest(0, 0, {}, nullptr) {}

  FetchedUri& UriCopy() { return uri_; }
  StdMapHeaders& HeaderCopy() { return headers_; }
};

// Splits a query text into fields: parts at "&" (empty parts skipped), each
// part's name before its first "=" and the value after it (empty without "=").
void AddQueryText(const std::string& query, FetchedUriQuery& fields) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string part = query.substr(start, end - start);
    if (!part.empty()) {
      const std::size_t equals = part.find('=');
      if (equals == std::string::npos) {
        fields.Visit(DecodePercentEscapes(part), std::string());
      } else {
        fields.Visit(DecodePercentEscapes(part.substr(0, equals)), DecodePercentEscapes(part.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
}

}  // namespace

std::unique_ptr<Request> FetchRequest(Request& source) {
  auto copy = std::make_unique<FetchedRequest>();
  copy->SetContext(source.GetContext());
  copy->SetPeer(source.GetPeer());
  copy->SetVersion(source.GetVersion());
  copy->SetMethod(source.GetMethod());

  const Http::Uri& uri = static_cast<const Request&>(source).GetUri();
  FetchedUri& target = copy->UriCopy();
  target.SetScheme(uri.GetScheme());
  target.SetAuthority(uri.GetAuthority());
  target.SetPath(uri.GetPath());
  uri.GetQueryFields().Visit(target.Fields());
  // The engine's own URI keeps its query only as text.
  if (target.Fields().IsEmpty()) AddQueryText(uri.GetQuery(), target.Fields());
  target.SetFragment(uri.GetFragment());

  static_cast<const Request&>(source).GetHeaders().Visit(copy->HeaderCopy());

  // The body's bytes are shared, not copied, where the source holds them in
  // memory: a body never changes them.
  DataBlock bytes = TakeBodyBytes(*source.GetBody());
  copy->SetBody(std::make_unique<BlockBody>(std::move(bytes.data), bytes.size));
  return copy;
}

}  // namespace Http::Mobile
