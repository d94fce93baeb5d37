#include "http/cookies.h"

#include <algorithm>
#include <cctype>

#include "common/text_format.h"
#include "http/headers.h"
#include "http/request_utils.h"

namespace Http {

namespace {

bool IsCookieHeaderName(const std::string& name) {
  static constexpr char kCookie[] = "COOKIE";
  return name.size() == sizeof(kCookie) - 1 && std::equal(name.begin(), name.end(), kCookie, [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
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

}  // namespace Http
