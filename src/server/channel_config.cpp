/*
 * Turns channel settings into tagged bytes and back, and into the plain records of the logging
 * library. The Put helpers and the ByteReader methods mirror each other, so a change to one side
 * needs the same change on the other. The bytes hold no field names, which makes the order of
 * calls the format: the common fields first, then those of LogScopeConfig. For a record,
 * ToChannelStruct allocates zeroed memory, lets FillCommon set the shared head and adds its own
 * fields.
 */
#include "server/channel_config.h"

#include <cstring>
#include <string>

#include "common/safe_assert.h"
#include "platform/logging/logging.h"

namespace Logging {
namespace {

// Copies exactly four characters without the terminator, which is why "str " is padded with a
// space.
void PutTag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

void PutDword(std::vector<unsigned char>& out, std::uint32_t value) {
  PutTag(out, "dwrd");
  // Shifting puts the low byte first whatever the machine's byte order: 0x8F4 is written as F4 08
  // 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void PutBool(std::vector<unsigned char>& out, bool value) {
  PutTag(out, "bool");
  out.push_back(value ? 1 : 0);
}

void PutString(std::vector<unsigned char>& out, const std::string& value) {
  PutTag(out, "str ");
  const auto size = static_cast<std::uint32_t>(value.size());
  // The length comes before the characters and no terminator follows: "log" takes 4 + 4 + 3 = 11
  // bytes.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(size >> (8 * i)));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

LoadError::LoadError(std::uint64_t position)
    : std::runtime_error("channel configuration data ends or is malformed at " + std::to_string(position)),
      position_(position) {}

const unsigned char* ByteReader::Take(std::size_t count) {
  // position_ never passes size_, so the subtraction cannot wrap, whereas adding a huge count to
  // the position could. On failure the position stays where it was.
  if (size_ - position_ < count) throw LoadError(position_);
  const unsigned char* at = data_ + position_;
  position_ += count;
  return at;
}

void ByteReader::ExpectTag(const char* tag) {
  // Remembered before Take moves on, so the error names the start of the wrong tag and not the
  // byte behind it.
  const std::uint64_t at = position_;
  if (std::memcmp(Take(4), tag, 4) != 0) throw LoadError(at);
}

std::uint32_t ByteReader::ReadDword() {
  ExpectTag("dwrd");
  const unsigned char* bytes = Take(4);
  // The bytes are promoted to int, so the top one is cast to unsigned first; shifted by 24 as an
  // int it could run into the sign bit.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool ByteReader::ReadBool() {
  ExpectTag("bool");
  return *Take(1) != 0;
}

std::string ByteReader::ReadString() {
  ExpectTag("str ");
  const unsigned char* bytes = Take(4);
  const std::uint32_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  // The length is checked against the remaining data before the string is built, so an oversized
  // length throws LoadError instead of causing a large allocation.
  const unsigned char* text = Take(length);
  return std::string(reinterpret_cast<const char*>(text), length);
}

void ChannelConfig::Save(std::vector<unsigned char>& out) const {
  PutDword(out, type_);
  PutBool(out, enabled);
  PutDword(out, level);
  PutDword(out, flags);
  PutString(out, name);
}

// Fields are assigned as they are read, so a LoadError midway leaves the earlier ones already
// changed.
void ChannelConfig::LoadCommon(ByteReader& reader) {
  type_ = reader.ReadDword();
  enabled = reader.ReadBool();
  level = reader.ReadDword();
  flags = reader.ReadDword();
  name = reader.ReadString();
}

void ChannelConfig::CopyFrom(const ChannelConfig& source) {
  SAFE_ASSERT(GetType() == source.GetType());
  enabled = source.enabled;
  level = source.level;
  flags = source.flags;
  name = source.name;
}

void ChannelConfig::FillCommon(void* record, std::uint32_t size) const {
  // The record is accessed as the console type whatever it really is, so the log scope record must
  // begin with the same fields in the same layout.
  auto* common = static_cast<_log_console_channel_config*>(record);
  common->size = size;
  common->type = type_;
  common->enabled = enabled ? 1 : 0;
  common->level = level;
  common->flags = flags;
  common->name = name.c_str();
}

void* ConsoleConfig::ToChannelStruct() const {
  void* record = Logging_Malloc(sizeof(_log_console_channel_config));
  if (!record) return nullptr;
  // Clears padding and any field that is not assigned afterwards.
  std::memset(record, 0, sizeof(_log_console_channel_config));
  FillCommon(record, sizeof(_log_console_channel_config));
  return record;
}

void LogScopeConfig::Save(std::vector<unsigned char>& out) const {
  ChannelConfig::Save(out);
  PutString(out, folder);
  PutString(out, fileName);
  PutString(out, extension);
  PutDword(out, sizeLimit);
  PutDword(out, fileCount);
  PutDword(out, thirdNumber);
  PutBool(out, last);
}

// Must follow the order of Save exactly. Tags tell only the kind of an item, so swapping two
// neighbours of the same kind, such as sizeLimit and fileCount, would load without an error.
void LogScopeConfig::Load(ByteReader& reader) {
  LoadCommon(reader);
  folder = reader.ReadString();
  fileName = reader.ReadString();
  extension = reader.ReadString();
  sizeLimit = reader.ReadDword();
  fileCount = reader.ReadDword();
  thirdNumber = reader.ReadDword();
  last = reader.ReadBool();
}

void LogScopeConfig::CopyFrom(const ChannelConfig& source) {
  ChannelConfig::CopyFrom(source);
  const auto* scope = dynamic_cast<const LogScopeConfig*>(&source);
  // A source of another class has given its common fields by now; the fields of this class keep
  // their values.
  if (!scope) return;
  folder = scope->folder;
  fileName = scope->fileName;
  extension = scope->extension;
  sizeLimit = scope->sizeLimit;
  fileCount = scope->fileCount;
  thirdNumber = scope->thirdNumber;
  last = scope->last;
}

void* LogScopeConfig::ToChannelStruct() const {
  auto* record = static_cast<_log_logscope_config*>(Logging_Malloc(sizeof(_log_logscope_config)));
  if (!record) return nullptr;
  std::memset(record, 0, sizeof(_log_logscope_config));
  FillCommon(record, sizeof(_log_logscope_config));
  // These pointers are borrowed from the strings, so assigning to one of the strings while the
  // record is in use can leave its pointer dangling.
  record->folder = folder.c_str();
  record->fileName = fileName.c_str();
  record->extension = extension.c_str();
  record->sizeLimit = sizeLimit;
  record->fileCount = fileCount;
  record->reserved = thirdNumber;
  record->last = last ? 1 : 0;
  return record;
}

}  // namespace Logging
