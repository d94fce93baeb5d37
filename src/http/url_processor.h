// URL processors: each cuts one identifier (a session, archive or backup id,
// a data path) out of the path of a request. They are immutable after
// construction and shared by the route table and the handlers that hold them;
// Process may run on any number of threads at once.
//
// The routes guarantee that the prefix occurs in the path; a path without it
// gives the empty text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace Http {

class Request;

class UrlProcessor {
 public:
  virtual ~UrlProcessor() = default;
  virtual std::string Process(const Request& request) const = 0;
};

// The text after the first occurrence of the prefix up to the first
// occurrence of the suffix after it; the whole rest when no suffix follows.
class SessionExtractor : public UrlProcessor {
 public:
  SessionExtractor(std::string prefix, std::string suffix) : prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}
  std::string Process(const Request& request) const override;

 private:
  std::string Extract(const std::string& path) const;
  const std::string prefix_;
  const std::string suffix_;
};

// The SessionExtractor result cut before its last "/" (unchanged without one),
// then percent-decoded (DecodePercentEscapes): an archive name is UTF-8 text
// that a client may send as it stands or percent-encoded. An escaped "/" stays
// escaped: no archive name holds one, and the handlers cut ids at "/".
class ArchiveIdExtractor : public SessionExtractor {
 public:
  using SessionExtractor::SessionExtractor;
  std::string Process(const Request& request) const override;
};

// The rest of the path after the first occurrence of the prefix.
class PrefixPathExtractor : public UrlProcessor {
 public:
  explicit PrefixPathExtractor(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string Process(const Request& request) const override;

 private:
  const std::string prefix_;
};

// The text with every "%" and two hex digits turned into that byte (once: the
// bytes made are not read again), except the escapes of the bytes in `keep`;
// a "%" without two hex digits after it stays.
std::string DecodePercentEscapes(const std::string& text, std::string_view keep = {});

}  // namespace Http
