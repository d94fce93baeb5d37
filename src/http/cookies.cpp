#include "http/cookies.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "common/text_format.h"
#include "http/bearer_token.h"
#include "http/headers.h"
#include "http/request_utils.h"

namespace Http {

namespace {

// True when `name` equals the upper-case `upper`, letter case aside.
bool IsHeaderName(const std::string& name, std::string_view upper) {
  return std::equal(name.begin(), name.end(), upper.begin(), upper.end(),
                    [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

bool IsCookieHeaderName(const std::string& name) { return IsHeaderName(name, "COOKIE"); }

// "name=value" with the value masked (MaskSecret); a text without "=" as it is.
std::string MaskCookiePair(const std::string& pair) {
  const std::size_t equals = pair.find('=');
  if (equals == std::string::npos) return pair;
  return pair.substr(0, equals + 1) + MaskSecret(pair.substr(equals + 1));
}

// Joins the values of the "Cookie" headers it visits.
class CookieCollector final : public HeaderVisitor {
 public:
  explicit CookieCollector(std::string& text) : text_(text) {}
  void Visit(const std::string& name, const std::string& value) override {
    if (!IsCookieHeaderName(name)) return;
    if (!text_.empty()) text_ += ';';
    text_ += value;
  }

 private:
  std::string& text_;
};

}  // namespace

CookieMap GetCookies(const Headers& headers) {
  std::string text;
  CookieCollector collector(text);
  headers.Visit(collector);
  if (text.empty()) return CookieMap();
  return ParseCookies(text);
}

CookieMap ParseCookies(const std::string& text) {
  CookieMap cookies;
  for (const std::string& part : SplitString(text, ';')) {
    const std::size_t equals = part.find('=');
    std::string name = Common::TrimWhitespace(part.substr(0, equals));
    std::string value = equals == std::string::npos ? std::string() : part.substr(equals + 1);
    cookies.emplace(std::move(name), std::move(value));
  }
  return cookies;
}

std::string JoinCookies(const std::map<std::string, std::string>& cookies) {
  std::string text;
  for (const auto& [name, value] : cookies) {
    if (!text.empty()) text += ';';
    text += name;
    text += '=';
    text += value;
  }
  return text;
}

std::string FormatSetCookie(const std::string& name, const std::string& value, bool secure) {
  std::string text = name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
  if (secure) text += "; Secure";
  return text;
}

std::vector<std::string> GetSetCookieValues(const Headers& headers, const std::string& name) {
  class Collector final : public HeaderVisitor {
   public:
    explicit Collector(const std::string& cookie) : cookie_(cookie) {}
    void Visit(const std::string& header, const std::string& value) override {
      if (!IsHeaderName(header, "SET-COOKIE")) return;
      const std::string pair = value.substr(0, value.find(';'));
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos || Common::TrimWhitespace(pair.substr(0, equals)) != cookie_) return;
      values.push_back(Common::TrimWhitespace(pair.substr(equals + 1)));
    }
    std::vector<std::string> values;

   private:
    const std::string& cookie_;
  };
  Collector collector(name);
  headers.Visit(collector);
  return std::move(collector.values);
}

std::string MaskCookies(const std::string& text) {
  const std::vector<std::string> parts = SplitString(text, ';');
  std::string masked;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) masked += ';';
    masked += MaskCookiePair(parts[i]);
  }
  return masked;
}

std::string MaskHeaderSecrets(const std::string& name, const std::string& value) {
  if (IsCookieHeaderName(name)) return MaskCookies(value);
  if (IsHeaderName(name, "SET-COOKIE")) return MaskSetCookie(value);
  if (IsHeaderName(name, "AUTHORIZATION")) return MaskAuthorizationValue(value);
  return value;
}

std::string MaskSetCookie(const std::string& text) {
  const std::size_t end = text.find(';');
  return MaskCookiePair(text.substr(0, end)) + (end == std::string::npos ? std::string() : text.substr(end));
}

}  // namespace Http
