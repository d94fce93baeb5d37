// Cookies: reading the "Cookie" headers of a request into a map and writing
// cookies. Nothing here keeps state; every function may run on any thread.
#pragma once

#include <map>
#include <string>

namespace Http {

class Headers;

// Cookie name to value, byte-wise name order; a name sent several times keeps
// every value, in arrival order.
using CookieMap = std::multimap<std::string, std::string>;

// The cookies of every header named "Cookie" (letter case aside), their
// values joined by ";" in visiting order; no such header gives an empty map.
CookieMap GetCookies(const Headers& headers);

// Splits at every ";" (empty parts kept; each part adds one entry). A part's
// name is the text before its first "=" without surrounding white space; the
// value is everything after that "=" as it stands (it may hold "=" itself),
// empty when the part has no "=".
CookieMap ParseCookies(const std::string& text);

// "name=value" of every entry in name order, joined by ";" without blanks;
// an empty map gives the empty text.
std::string JoinCookies(const std::map<std::string, std::string>& cookies);

// The value of one "Set-Cookie" header: "name=value; Path=/; HttpOnly;
// SameSite=Strict", followed by "; Secure" when the server speaks HTTPS. Each
// cookie the server sets travels in a header of its own. The name and value
// are the server's own texts (no ";", "," or control characters).
std::string FormatSetCookie(const std::string& name, const std::string& value, bool secure);

}  // namespace Http
