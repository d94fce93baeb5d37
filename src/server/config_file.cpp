/*
 * Merges a JSON file into the variables map that the command line has already filled. The text is
 * read and parsed as a whole, then each member is stored under its own name with the C++ type that
 * the option readers later ask for. Members are inserted one by one, so a failure can leave the
 * map partly merged, and the caller has to give it up.
 */
#include "server/config_file.h"

#include <json/json.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "common/error.h"
#include "common/message_catalog.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "file/file_utils.h"

namespace po = boost::program_options;

namespace Http::Server {
namespace {

constexpr std::uint32_t kErrorBadConfig = 1;
constexpr std::uint32_t kErrorUnsupportedValue = 2;

// Takes the caller's line because __LINE__ in here would be the same for every error. The location
// names LoadConfigFile even when ReadConfigText fails.
[[noreturn]] void ThrowConfigError(std::uint32_t code, const std::string& text, std::uint32_t line) {
  Common::ThrowError(Common::Error(code, text.c_str(), ERROR_LOCATION_AT("LoadConfigFile", line)));
}

std::string ReadConfigText(const std::string& path) {
  // Start-up has blocked SIGINT and SIGTERM by now: reading a FIFO or a device
  // could wait for ever. A missing file is reported by the read below.
  struct stat status {};
  // stat follows links, so a link to a regular file passes.
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    ThrowConfigError(kErrorBadConfig,
                     Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::ConfigNotRegularFile), path),
                     __LINE__);
  }
  const BinaryData bytes = ReadBinaryFile(Common::ConvertFromUtf8(path));
  return bytes.size ? std::string(reinterpret_cast<const char*>(bytes.data.get()), bytes.size) : std::string();
}

}  // namespace

void LoadConfigFile(const std::string& path, po::variables_map& map) {
  const std::string text = ReadConfigText(path);

  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parserMessage;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &parserMessage)) {
    ThrowConfigError(kErrorBadConfig,
                     Common::FormatWithTwoArguments(Common::GetMessageText8(Common::Msg::ConfigParseFailed), path,
                                                    Common::TrimWhitespace(parserMessage)),
                     __LINE__);
  }
  if (root.isNull()) return;
  if (!root.isObject()) {
    ThrowConfigError(kErrorBadConfig,
                     Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::ConfigNotObject), path), __LINE__);
  }

  for (const std::string& name : root.getMemberNames()) {
    if (map.count(name)) continue;  // the command line wins
    const Json::Value& value = root[name];
    if (value.isBool()) {
      // False is not stored at all: readers test switches with count(), so any entry would switch
      // them on.
      if (value.asBool()) map.insert({name, po::variable_value(boost::any(true), false)});
    } else if (value.isString()) {
      map.insert({name, po::variable_value(boost::any(value.asString()), false)});
    } else if (value.type() == Json::intValue && value.asLargestInt() <= std::numeric_limits<std::int32_t>::max()) {
      // asInt throws the library's range error below the 32-bit range.
      map.insert({name, po::variable_value(boost::any(static_cast<int>(value.asInt())), false)});
    } else {
      // Reached by null, arrays, objects, real numbers and integers above 2147483647.
      ThrowConfigError(kErrorUnsupportedValue,
                       Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::ConfigUnsupportedValue), name),
                       __LINE__);
    }
  }
}

}  // namespace Http::Server
