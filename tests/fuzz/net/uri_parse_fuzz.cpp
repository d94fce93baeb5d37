// ParseUri over arbitrary UTF-16 text (the input's bytes taken in pairs). A
// parsed URI is written back and parsed again, which must give the same
// components; only Common::Error may leave the calls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "net/uri_parts.h"
#include "net/uri_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Common::UString text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  try {
    Common::UriParts parts(text);
    parts.SetQuery(parts.GetQuery());
    Common::UString again = Common::UnparseUri(parts);
    Common::UriParts reparsed(again);
    // Writing back keeps every component. Left out: a short text such as "x:"
    // reads back as a local path, and an authority is written only with a
    // host ("s://:5" loses its port).
    if (reparsed.Scheme == parts.Scheme && (!parts.Host.empty() || parts.Port == -1) &&
        (reparsed.Host != parts.Host || reparsed.Port != parts.Port || reparsed.Path != parts.Path ||
         reparsed.Query != parts.Query || reparsed.Fragment != parts.Fragment)) {
      std::abort();
    }
  } catch (const Common::Error&) {
  }
  try {
    Common::QueryMap map;
    Common::ParseQueryString(text, map, Common::kQueryLowerCaseNames);
  } catch (const Common::Error&) {
  }
  return 0;
}
