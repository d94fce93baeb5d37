// Cookies: reading the "Cookie" headers of a request into a map, writing
// cookies, and masking the values of both for logs. Nothing here keeps state;
// every function may run on any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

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

// The values that the "Set-Cookie" headers of an answer give the cookie
// `name`, in visiting order.
std::vector<std::string> GetSetCookieValues(const Headers& headers, const std::string& name);

// Cookie texts as logs and traces may show them: every cookie's value of a
// "Cookie" header text masked (MaskSecret); of a "Set-Cookie" value the
// cookie's value masked and its attributes kept.
std::string MaskCookies(const std::string& text);
std::string MaskSetCookie(const std::string& text);
// A header's value as logs may show it: "Cookie" and "Set-Cookie" values
// masked as above, an "Authorization" value reduced to what
// MaskAuthorizationValue keeps (names letter case aside); others unchanged.
std::string MaskHeaderSecrets(const std::string& name, const std::string& value);

}  // namespace Http
