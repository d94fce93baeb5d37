// The phone's side of bench/restic_peer_bench.py, native, so that the bench
// measures the server and not a Python client: the same requests, in the same
// order and with the same bodies and headers as the bench's Python `Ours`
// class makes them through tests/e2e/phone.py, on one kept-alive connection.
//
//   phone_journey backup  COMMON --data DIR
//   phone_journey backup-static COMMON --data DIR
//   phone_journey restore COMMON --target DIR --slice N --read-bytes B
//   phone_journey restore-static COMMON --target DIR --read-bytes B
//   phone_journey zip     COMMON --target DIR --slice N
//   phone_journey zip-static COMMON --target DIR
//   phone_journey unzip-selfcheck --target DIR
//   COMMON: --port P --token JWT --server-pid PID [--cookie NAME=VALUE]...
//           --contacts N --photos N --photo-size B --videos N --video-size B
//
// The data set is the bench's: contacts/cNNNNN.json and .vcf, photos/pNNN.jpg,
// videos/vN.mp4 under --data (the counts and sizes name them). "backup" backs
// it up into the archive "bench" (created beforehand); "restore" lists the
// contacts into TARGET/contacts/ID.json and reads every vCard and asset with
// ranged GETs into files; "zip" lists the contacts the same way, downloads one
// ZIP of the vCards and assets and unpacks it into TARGET/unzipped as it
// arrives. "unzip-selfcheck" unpacks crafted ZIP streams in memory into
// folders under TARGET and checks the outcome (see unzip_selfcheck.h).
//
// The static modes make the same requests to a plain file server, the bench's
// peer. "backup-static" makes those of "backup" as a WebDAV client stores
// files: a PUT of each contact batch's body as /dav/contacts/batch-N.json, of
// each vCard as /dav/contacts/ID.vcf and of each 1 MiB piece of an asset as
// /dav/PATH.N (N counting the pieces). "restore-static" makes those of
// "restore" to a server that holds the data folder and the listing as plain
// files: pages/0.json, pages/1.json ... (each as the server's listing answers
// it, "paging"/"next" naming the next file), contacts/ID.vcf, and each asset's
// file, read with Range GETs of B bytes. "zip-static" lists the contacts
// from those pages, then downloads /restore.zip, a file of the same form as
// the server's ZIP, and unpacks it as "zip" does.
//
// Output on stdout, one tab-separated line each: "slice ID" (backup),
// "phase NAME WALL_S SERVER_CPU_S CLIENT_CPU_S" at the end of each phase (the
// server's CPU from /proc/PID/stat, this program's from getrusage), and
// "cookie NAME VALUE" for every cookie held at the end. A failed request or
// check ends the program with status 1 and the reason on stderr.
#include <json/json.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/phone_journey/file_writer.h"
#include "bench/phone_journey/files.h"
#include "bench/phone_journey/http_client.h"
#include "bench/phone_journey/read_ahead.h"
#include "bench/phone_journey/unzip.h"
#include "bench/phone_journey/unzip_selfcheck.h"

namespace PhoneJourney {
namespace {

const std::string kArchive = "bench";
const std::string kContacts = "mobile/contacts/local/contacts";
const std::string kAssets = "mobile/photos/library/assets";
constexpr std::size_t kContactBatch = 500;
constexpr std::size_t kPiece = 1 << 20;  // upload piece size: the server's chunk size

struct Options {
  std::string mode;
  std::map<std::string, std::string> values;
  Cookies cookies;

  [[nodiscard]] const std::string& Text(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end()) throw std::runtime_error("missing --" + name);
    return it->second;
  }
  [[nodiscard]] std::uint64_t Number(const std::string& name) const { return std::stoull(Text(name)); }
};

struct Asset {
  std::string id;
  std::string path;  // relative to the data folder
  std::uint64_t size;
};

std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

unsigned long long Ull(std::uint64_t value) { return value; }

std::vector<Asset> Assets(const Options& options) {
  std::vector<Asset> assets;
  for (std::uint64_t i = 0; i < options.Number("photos"); ++i)
    assets.push_back({Format("p%03d", int(i)), Format("photos/p%03d.jpg", int(i)), options.Number("photo-size")});
  for (std::uint64_t i = 0; i < options.Number("videos"); ++i)
    assets.push_back({Format("v%d", int(i)), Format("videos/v%d.mp4", int(i)), options.Number("video-size")});
  return assets;
}

// Wall time and CPU seconds of the server and of this program, printed per phase.
class Phases {
 public:
  explicit Phases(std::string serverPid) : stat_("/proc/" + serverPid + "/stat") { Restart(); }

  void End(const std::string& name) {
    const auto wall = wall_;
    const double server = server_, client = client_;
    Restart();
    std::printf("phase\t%s\t%.6f\t%.6f\t%.6f\n", name.c_str(), std::chrono::duration<double>(wall_ - wall).count(),
                server_ - server, client_ - client);
  }

  // Starts the next phase here.
  void Restart() {
    wall_ = std::chrono::steady_clock::now();
    const std::string text = ReadFile(stat_);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i <= 12 && fields >> field; ++i)
      if (i >= 11) ticks += std::stod(field);  // utime, stime
    server_ = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    client_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

 private:
  std::string stat_;
  std::chrono::steady_clock::time_point wall_;
  double server_ = 0, client_ = 0;
};

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    throw std::runtime_error("not JSON (" + errors + "): " + text.substr(0, 200));
  return value;
}

// phone.py's data_path: the data route of `item` in `backup`, then `query`.
std::string DataPath(const std::string& backup, const std::string& item, const std::string& query = "") {
  const std::size_t begin = item.find_first_not_of('/');
  const std::size_t end = item.find_last_not_of('/');
  return "/backups/" + backup + "/data/" + (begin == std::string::npos ? "" : item.substr(begin, end - begin + 1)) +
         "/" + query;
}

// A relative reference resolved against a path, as urllib.parse.urljoin does
// for the links the server gives ("?after=X", "1/body/?offset=0&size=5").
std::string UrlJoin(const std::string& base, const std::string& reference) {
  if (reference.empty()) return base;
  if (reference.front() == '/') return reference;
  const std::string basePath = base.substr(0, base.find('?'));
  if (reference.front() == '?') return basePath + reference;
  const std::size_t queryAt = reference.find('?');
  std::string merged = basePath.substr(0, basePath.rfind('/') + 1) + reference.substr(0, queryAt);
  std::vector<std::string> segments;  // remove_dot_segments
  for (std::size_t begin = 1; begin <= merged.size();) {
    std::size_t end = merged.find('/', begin);
    if (end == std::string::npos) end = merged.size();
    const std::string segment = merged.substr(begin, end - begin);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (segment != ".") {
      segments.push_back(segment);
    }
    if (end == merged.size() && (segment == "." || segment == "..")) segments.emplace_back();
    begin = end + 1;
  }
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path + (queryAt == std::string::npos ? "" : reference.substr(queryAt));
}

// A JSON string as Python's json.dumps writes an ASCII one.
std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      quoted += Format("\\u%04x", c);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string IdList(const std::vector<std::string>& ids) {
  std::string body = "[";
  for (const std::string& id : ids) body += (body.size() > 1 ? ", " : "") + std::string("{\"id\": ") + Quote(id) + "}";
  return body + "]";
}

class Journey {
 public:
  explicit Journey(Options options)
      : options_(std::move(options)),
        client_(static_cast<std::uint16_t>(options_.Number("port")), options_.Text("token"), &options_.cookies) {}

  void Backup();
  void BackupStatic();
  void Restore();
  void RestoreZip();

  void PrintCookies() const {
    for (const auto& [name, value] : options_.cookies) std::printf("cookie\t%s\t%s\n", name.c_str(), value.c_str());
  }

 private:
  Json::Value PostJson(const std::string& item, std::string body, const std::string& query = "") {
    const Answer answer = client_.Post(DataPath(kArchive, item, query), std::move(body));
    return answer.body.empty() ? Json::Value() : ParseJson(answer.body);
  }
  // phone.py's upload: in pieces, through the chunk links of an asset's
  // "chunks" item, or straight to item/content for a contact's vCard.
  void Upload(const std::string& item, std::uint64_t size,
              const std::function<std::string(std::uint64_t, std::size_t)>& piece,
              const std::string& content = "content/body");
  void Complete(const std::string& collection, const std::vector<std::string>& ids) {
    PostJson(collection, IdList(ids), "?action=complete");
  }
  // The data folder's contacts in batches of kContactBatch, in order.
  struct ContactBatch {
    std::string body;  // the files' JSON texts, joined as json.dumps joins a list
    std::vector<std::string> ids, cards;
  };
  void ForEachContactBatch(const std::function<void(const ContactBatch&)>& use) const;
  std::vector<std::string> RestoreContacts(const std::string& target);
  [[nodiscard]] std::string BackupId() const { return kArchive + "." + options_.Text("slice"); }
  // Whether the restore reads plain files of a static server (restore-static,
  // zip-static) instead of the backup through our API.
  [[nodiscard]] bool FromFiles() const { return options_.mode == "restore-static" || options_.mode == "zip-static"; }
  // Reads `size` bytes of `asset` from `offset` on into `sink`; gives the status.
  int GetPiece(const Asset& asset, std::uint64_t offset, std::uint64_t size, const HttpClient::BodySink& sink);

  Options options_;
  HttpClient client_;
  Phases phases_{options_.Text("server-pid")};
};

// The (offset, size) of each upload piece of `size` bytes.
std::vector<std::pair<std::uint64_t, std::size_t>> Pieces(std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
  for (std::uint64_t offset = 0; offset < size; offset += kPiece)
    pieces.emplace_back(offset, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - offset)));
  return pieces;
}

void Journey::Upload(const std::string& item, std::uint64_t size,
                     const std::function<std::string(std::uint64_t, std::size_t)>& piece, const std::string& content) {
  const std::vector<std::pair<std::uint64_t, std::size_t>> pieces = Pieces(size);
  // Each piece is made while the one before is sent and answered (the first
  // while the chunk list is posted), so reading it is off the requests' path.
  ReadAhead bodies(pieces.size(), [&](std::size_t i) { return piece(pieces[i].first, pieces[i].second); });
  std::string base = DataPath(kArchive, item);
  std::vector<std::string> links;
  if (content == "content/body") {
    base = DataPath(kArchive, item + "/chunks");
    std::string body = "[";
    for (const auto& [offset, length] : pieces)
      body += (body.size() > 1 ? ", " : "") + Format("{\"offset\": %llu, \"size\": %zu}", Ull(offset), length);
    for (const Json::Value& entry : PostJson(item + "/chunks", body + "]"))
      links.push_back(entry["links"]["body"].asString());
    if (links.size() != pieces.size()) throw std::runtime_error(item + ": the chunk list does not match the pieces");
  } else {
    for (const auto& [offset, length] : pieces)
      links.push_back(Format("%s/?offset=%llu&size=%zu", content.c_str(), Ull(offset), length));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) (void)client_.Post(UrlJoin(base, links[i]), bodies.Next(), {204});
  if (pieces.empty()) (void)client_.Post(DataPath(kArchive, item + "/" + content), "", {204});
}

void Journey::Backup() {
  const Json::Value opened =
      ParseJson(client_.Post("/backups/" + kArchive + "/", R"({"type": "FULL", "inherit": false})", {200}).body);
  std::printf("slice\t%s\n", opened["id"].asString().c_str());
  PostJson("mobile/device", R"({"id": "bench-device", "displayName": "Bench phone", "possibleResources": 35})");
  PostJson("mobile/contacts", R"({"id": "local"})");
  PostJson("mobile/photos", R"({"id": "library"})");
  phases_.Restart();  // opening the backup is no phase of its own
  const std::string data = options_.Text("data");
  ForEachContactBatch([&](const ContactBatch& batch) {
    PostJson(kContacts, batch.body);
    for (std::size_t i = 0; i < batch.ids.size(); ++i) {
      const std::string& card = batch.cards[i];
      Upload(
          kContacts + "/" + batch.ids[i], card.size(),
          [&](std::uint64_t offset, std::size_t size) { return card.substr(offset, size); }, "vcard/body");
    }
    Complete(kContacts, batch.ids);
  });
  phases_.End("backup contacts");
  for (const Asset& asset : Assets(options_)) {
    const int kind = asset.path.starts_with("videos/") ? 2 : 1;
    const std::string name = asset.path.substr(asset.path.rfind('/') + 1);
    PostJson(kAssets, Format("{\"id\": %s, \"displayName\": %s, \"kind\": %d, \"content\": {\"size\": %llu}}",
                             Quote(asset.id).c_str(), Quote(name).c_str(), kind, Ull(asset.size)));
    const InputFile file(data + "/" + asset.path);
    Upload(kAssets + "/" + asset.id, asset.size,
           [&](std::uint64_t offset, std::size_t size) { return file.Read(offset, size); });
    Complete(kAssets, {asset.id});
  }
  phases_.End("backup media");
  (void)client_.Post("/backups/" + kArchive + "/commit", "", {204});
  phases_.End("commit");
}

void Journey::ForEachContactBatch(const std::function<void(const ContactBatch&)>& use) const {
  const std::string data = options_.Text("data");
  const std::uint64_t contacts = options_.Number("contacts");
  for (std::uint64_t start = 0; start < contacts; start += kContactBatch) {
    // The files hold what json.dumps gives for the loaded objects.
    ContactBatch batch;
    batch.body = "[";
    for (std::uint64_t i = start; i < std::min<std::uint64_t>(contacts, start + kContactBatch); ++i) {
      const std::string stem = data + "/contacts/" + Format("c%05d", int(i));
      const std::string document = ReadFile(stem + ".json");
      batch.body += (batch.body.size() > 1 ? ", " : "") + document;
      batch.ids.push_back(ParseJson(document)["id"].asString());
      batch.cards.push_back(ReadFile(stem + ".vcf"));
    }
    batch.body += "]";
    use(batch);
  }
}

void Journey::BackupStatic() {
  const std::string data = options_.Text("data");
  int number = 0;
  ForEachContactBatch([&](const ContactBatch& batch) {
    (void)client_.Put(Format("/dav/contacts/batch-%d.json", number++), batch.body);
    for (std::size_t i = 0; i < batch.ids.size(); ++i)
      (void)client_.Put("/dav/contacts/" + batch.ids[i] + ".vcf", batch.cards[i]);
  });
  phases_.End("backup contacts");
  for (const Asset& asset : Assets(options_)) {
    const InputFile file(data + "/" + asset.path);
    const std::vector<std::pair<std::uint64_t, std::size_t>> pieces = Pieces(asset.size);
    ReadAhead bodies(pieces.size(), [&](std::size_t i) { return file.Read(pieces[i].first, pieces[i].second); });
    for (std::size_t i = 0; i < pieces.size(); ++i)
      (void)client_.Put(Format("/dav/%s.%zu", asset.path.c_str(), i), bodies.Next());
  }
  phases_.End("backup media");
}

std::vector<std::string> Journey::RestoreContacts(const std::string& target) {
  MakeFolders(target + "/contacts");
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::vector<std::string> names;
  FileWriter files;  // the next page is fetched while the files of this one are written
  // phone.py's browse: the pages of `limit` items, following "paging"/"next".
  const std::string path = FromFiles() ? "/pages/0.json" : DataPath(BackupId(), kContacts);
  for (std::string page = FromFiles() ? path : path + Format("?limit=%zu", kContactBatch); !page.empty();) {
    const Json::Value answer = ParseJson(client_.Get(page, {200}).body);
    for (const Json::Value& contact : answer["data"]) {
      names.push_back(contact["id"].asString());
      files.WriteWhole(target + "/contacts/" + names.back() + ".json", Json::writeString(builder, contact));
    }
    const std::string next = answer.isMember("paging") ? answer["paging"].get("next", "").asString() : "";
    page = next.empty() ? "" : UrlJoin(path, next);
  }
  files.Finish();
  return names;
}

void Journey::Restore() {
  const std::string target = options_.Text("target");
  const std::uint64_t readPiece = options_.Number("read-bytes");
  const std::vector<std::string> names = RestoreContacts(target);
  phases_.End("ranged: contact objects");
  // Every restored file goes into its file on one of the writer's threads
  // while the next ones are fetched; each phase ends when every byte is written.
  FileWriter files;
  for (const std::string& name : names) {
    const std::string card =
        FromFiles() ? "/contacts/" + name + ".vcf" : DataPath(BackupId(), kContacts + "/" + name + "/vcard/body");
    files.WriteWhole(target + "/contacts/" + name + ".vcf", client_.Get(card, {200, 206}).body);
  }
  files.Finish();
  phases_.End("ranged: vCards");
  for (const Asset& asset : Assets(options_)) {
    const std::string path = target + "/" + asset.path;
    MakeFolders(path.substr(0, path.rfind('/')));
    files.Open(path);
    for (std::uint64_t offset = 0; offset < asset.size; offset += readPiece) {
      const std::uint64_t piece = std::min(readPiece, asset.size - offset);
      // The body goes into the file as it arrives, as restic's restore writes.
      std::uint64_t got = 0;
      const auto write = [&](const char* bytes, std::size_t size) {
        if (got + size <= piece) files.Write(bytes, size);
        got += size;
      };
      (void)GetPiece(asset, offset, piece, write);
      if (got != piece)
        throw std::runtime_error(
            Format("%s: %llu bytes at %llu, %llu asked", asset.id.c_str(), Ull(got), Ull(offset), Ull(piece)));
    }
    files.Close();
  }
  files.Finish();
  phases_.End("ranged: media");
}

int Journey::GetPiece(const Asset& asset, std::uint64_t offset, std::uint64_t size, const HttpClient::BodySink& sink) {
  if (FromFiles())
    return client_.GetInto("/" + asset.path, sink, {206},
                           Format("bytes=%llu-%llu", Ull(offset), Ull(offset + size - 1)));
  const std::string query = Format("?offset=%llu&size=%llu", Ull(offset), Ull(size));
  return client_.GetInto(DataPath(BackupId(), kAssets + "/" + asset.id + "/content/body", query), sink, {200, 206});
}

void Journey::RestoreZip() {
  const std::string target = options_.Text("target");
  RestoreContacts(target);
  phases_.End("ZIP: contact objects");
  std::string content = "/restore.zip";
  if (!FromFiles()) {
    const std::string query = "?archive=" + kArchive + "&slice=" + options_.Text("slice");
    const std::string items = "{\"items\": [" + Quote("data/" + kContacts) + ", " + Quote("data/" + kAssets) + "]}";
    const Json::Value session = ParseJson(client_.Post("/downloads/" + query, items, {200}).body);
    content = "/downloads/" + session["link"].asString() + "/content";
  }
  client_.Download(content, [&](const HttpClient::BodyReader& read) { UnzipStream(read, target); });
  phases_.End("ZIP: download and unpack");
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  if (argc < 2) throw std::runtime_error("usage: phone_journey backup|restore|zip|unzip-selfcheck --option value ...");
  options.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) throw std::runtime_error("bad option " + name);
    const std::string value = argv[i + 1];
    if (name == "--cookie") {
      const std::size_t equals = value.find('=');
      options.cookies.emplace_back(value.substr(0, equals),
                                   equals == std::string::npos ? "" : value.substr(equals + 1));
    } else {
      options.values[name.substr(2)] = value;
    }
  }
  return options;
}

}  // namespace
}  // namespace PhoneJourney

int main(int argc, char** argv) {
  using namespace PhoneJourney;
  try {
    if (argc >= 2 && std::string(argv[1]) == "unzip-selfcheck") {
      UnzipSelfCheck(ParseOptions(argc, argv).Text("target"));
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    Journey journey(ParseOptions(argc, argv));
    const std::string mode = argv[1];
    if (mode == "backup") {
      journey.Backup();
    } else if (mode == "backup-static") {
      journey.BackupStatic();
    } else if (mode == "restore" || mode == "restore-static") {
      journey.Restore();
    } else if (mode == "zip" || mode == "zip-static") {
      journey.RestoreZip();
    } else {
      throw std::runtime_error("unknown mode " + mode);
    }
    journey.PrintCookies();
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "phone_journey: %s\n", error.what());
    return 1;
  }
}
