// Settings of one logging channel, turned into the plain record the logging
// library takes (ToChannelStruct) or into a tagged byte form (Save/Load):
// items of a four-byte tag ("dwrd", "bool", "str ") and a little-endian value.
// ConsoleConfig describes a console channel, LogScopeConfig a rotating file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Logging {

inline constexpr std::uint32_t kChannelConsole = 2;
inline constexpr std::uint32_t kChannelLogScope = 7;

// Reads the tagged form; short or wrongly tagged data throws LoadError.
class ByteReader {
 public:
  ByteReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t ReadDword();
  bool ReadBool();
  std::string ReadString();

 private:
  void ExpectTag(const char* tag);
  const unsigned char* Take(std::size_t count);
  const unsigned char* data_;
  std::size_t size_;
  std::uint64_t position_ = 0;
};

class LoadError : public std::runtime_error {
 public:
  explicit LoadError(std::uint64_t position);
  std::uint64_t Position() const { return position_; }

 private:
  std::uint64_t position_;
};

class ChannelConfig {
 public:
  virtual ~ChannelConfig() = default;

  // Appends the tagged form.
  virtual void Save(std::vector<unsigned char>& out) const;
  // Reads the tagged form back.
  virtual void Load(ByteReader& reader) { LoadCommon(reader); }
  void LoadCommon(ByteReader& reader);
  // Copies every field but the type; another type is a failed assertion and
  // the copy goes on.
  virtual void CopyFrom(const ChannelConfig& source);
  // The plain record from Logging_Malloc, or null; its texts point into this
  // object, which must outlive the library call that takes it.
  virtual void* ToChannelStruct() const = 0;
  virtual std::unique_ptr<ChannelConfig> CreateDefault() const = 0;

  std::uint32_t GetType() const { return type_; }

  bool enabled = true;
  std::uint32_t level = 2;
  std::uint32_t flags = 0;
  std::string name;

 protected:
  explicit ChannelConfig(std::uint32_t type) : type_(type) {}
  // Fills the common part of a record of `size` bytes.
  void FillCommon(void* record, std::uint32_t size) const;

 private:
  std::uint32_t type_;
};

// The parts shared by the concrete classes: the record type and the type code.
template <typename Config, typename Record, std::uint32_t Type>
class BaseConfig : public ChannelConfig {
 public:
  std::unique_ptr<ChannelConfig> CreateDefault() const override { return std::make_unique<Config>(); }

 protected:
  BaseConfig() : ChannelConfig(Type) {}
};

}  // namespace Logging

struct _log_console_channel_config;
struct _log_logscope_config;

namespace Logging {

class ConsoleConfig final : public BaseConfig<ConsoleConfig, _log_console_channel_config, kChannelConsole> {
 public:
  ConsoleConfig() { flags = 0x8F4; }
  void* ToChannelStruct() const override;
};

class LogScopeConfig final : public BaseConfig<LogScopeConfig, _log_logscope_config, kChannelLogScope> {
 public:
  LogScopeConfig() { flags = 0xF4; }
  void Save(std::vector<unsigned char>& out) const override;
  void Load(ByteReader& reader) override;
  void CopyFrom(const ChannelConfig& source) override;
  void* ToChannelStruct() const override;

  std::string folder;
  std::string fileName;
  std::string extension = "log";
  std::uint32_t sizeLimit = 1048576;
  std::uint32_t fileCount = 10;
  std::uint32_t thirdNumber = 1;
  bool last = false;
};

}  // namespace Logging
