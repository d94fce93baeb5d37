#include "download/download_blob_cursor.h"

#include <json/value.h>

#include <optional>
#include <utility>

#include "archive/item_path_utils.h"

namespace ArchiveServer {
namespace {

// The member `key` of `node`; null when the node is no object or lacks it.
const Json::Value* FindMember(const Json::Value& node, const char* key) {
  if (!node.isObject()) return nullptr;
  return node.find(key, key + std::char_traits<char>::length(key));
}
const Json::Value* FindMember(const Json::Value& node, const std::string& key) {
  if (!node.isObject()) return nullptr;
  return node.find(key.data(), key.data() + key.size());
}

// A flag of a node: the JSON conversion to bool of a boolean or a number;
// absent, or any other value (a text, an array, an object), reads false.
bool ReadFlag(const Json::Value& node, const char* key) {
  const Json::Value* value = FindMember(node, key);
  return value && (value->isBool() || value->isNumeric()) && value->asBool();
}

// A text of a node: a string, or the text of a number or boolean; absent, or
// an array or object, reads empty.
template <typename Key>
std::string ReadText(const Json::Value& node, const Key& key) {
  const Json::Value* value = FindMember(node, key);
  return value && (value->isString() || value->isNumeric() || value->isBool()) ? value->asString() : std::string();
}

// The two nodes the cursor stands on, each aliasing its shared document.
class SchemeNodePair {
 public:
  SchemeNodePair(std::shared_ptr<const Json::Value> archive, std::shared_ptr<const Json::Value> download)
      : archive_(std::move(archive)), download_(std::move(download)) {}

  const Json::Value& Archive() const { return *archive_; }
  const Json::Value& Download() const { return *download_; }

  // Moves both nodes to their member `key`; false, leaving the pair, when
  // either lacks it or holds something other than an object there.
  bool Descend(const std::string& key) {
    const Json::Value* archive = FindMember(*archive_, key);
    const Json::Value* download = FindMember(*download_, key);
    if (!archive || !download || !archive->isObject() || !download->isObject()) return false;
    archive_ = std::shared_ptr<const Json::Value>(archive_, archive);
    download_ = std::shared_ptr<const Json::Value>(download_, download);
    return true;
  }

 private:
  std::shared_ptr<const Json::Value> archive_;
  std::shared_ptr<const Json::Value> download_;
};

// A cursor's writer into the shared rule list.
class NamingRuleGenerator {
 public:
  NamingRuleGenerator(std::shared_ptr<NamingRuleObject> rules, std::string itemPath, std::int32_t level)
      : rules_(std::move(rules)), itemPath_(std::move(itemPath)), level_(level), mark_(rules_->Count()) {}
  // The cursor is released: its rules go once the next blob is named.
  ~NamingRuleGenerator() {
    rules_->deferredMark = mark_;
    rules_->hasDeferredMark = true;
  }
  NamingRuleGenerator(const NamingRuleGenerator&) = delete;
  NamingRuleGenerator& operator=(const NamingRuleGenerator&) = delete;

  const std::shared_ptr<NamingRuleObject>& Rules() const { return rules_; }
  const std::string& ItemPath() const { return itemPath_; }
  std::int32_t Level() const { return level_; }
  std::int32_t Mark() const { return mark_; }

  void AddComponent(const std::string& itemPath) {
    ++level_;
    itemPath_ = itemPath;
  }
  void AddRule(const std::string& rule) { rules_->rules.push_back({level_, rule, itemPath_}); }
  void SetMark() { mark_ = rules_->Count(); }

 private:
  std::shared_ptr<NamingRuleObject> rules_;
  std::string itemPath_;  // the cursor's item path when the last component was added
  std::int32_t level_;    // ZIP path components added so far
  std::int32_t mark_;     // rule count to cut back to
};

class DownloadBlobCursorImpl final : public DownloadBlobCursor {
 public:
  explicit DownloadBlobCursorImpl(SchemeNodePair roots) : nodes_(std::move(roots)) {}

  std::shared_ptr<DownloadBlobCursor> Clone() const override {
    auto clone = std::make_shared<DownloadBlobCursorImpl>(nodes_);
    clone->itemPath_ = itemPath_;
    clone->subobject_ = subobject_;
    clone->virtualPrefix_ = virtualPrefix_;
    clone->kind_ = kind_;
    clone->zipPath_ = zipPath_;
    clone->isFolder_ = isFolder_;
    clone->anchor_ = anchor_;
    clone->inRecursive_ = inRecursive_;
    if (generator_) {
      clone->generator_ =
          std::make_shared<NamingRuleGenerator>(generator_->Rules(), generator_->ItemPath(), generator_->Level());
    }
    return clone;
  }

  void AttachNamingRules(std::shared_ptr<NamingRuleObject> rules) override {
    generator_ = std::make_shared<NamingRuleGenerator>(std::move(rules), std::string(), 0);
  }

  bool Enter(const std::string& path) override;

  bool EnterSubitem(const std::string& name) override {
    SchemeNodePair pair = nodes_;
    if (!StepToSubitem(pair, name)) return false;
    isFolder_ = ObjectFlag("download_as_folder");
    itemPath_ = JoinItemPath(itemPath_, name);
    AddZipSegment(name);
    return true;
  }

  void EnterObject(const std::string& id) override {
    itemPath_ = JoinItemPath(itemPath_, id);
    AddObjectZipSegment(id);
    AddNamingRule(ObjectText("naming_rule"));
  }

  void EnterSubobject(const std::string& name) override {
    if (!nodes_.Descend("object") || !nodes_.Descend("subobjects") || !nodes_.Descend(name)) return;
    if (!ReadFlag(nodes_.Download(), "download_supported")) return;
    subobject_ = name;
    if (!ReadFlag(nodes_.Download(), "skip_directory_creation")) {
      zipPath_ = JoinItemPath(zipPath_, name);
      if (generator_) generator_->AddComponent(itemPath_);
    }
    AddNamingRule(ReadText(nodes_.Download(), "naming_rule"));
  }

  void MarkNamingRules() override {
    if (generator_) generator_->SetMark();
  }
  std::int32_t GetNamingRulesMark() const override { return generator_ ? generator_->Mark() : 0; }
  void ResetNamingRules() override {
    if (generator_) generator_->Rules()->Truncate(generator_->Mark());
  }
  void TruncateNamingRules(std::int32_t count) override {
    if (generator_) generator_->Rules()->Truncate(count);
  }

  std::string GetKind() const override { return kind_; }
  bool IsFolder() const override { return isFolder_; }
  std::string GetZipPath() const override { return zipPath_; }
  std::string GetRestPath() const override { return JoinItemPath(JoinItemPath(virtualPrefix_, itemPath_), subobject_); }
  std::string GetItemPath() const override { return itemPath_; }
  std::string GetSubobjectItemPath() const override { return JoinItemPath(itemPath_, subobject_); }

  bool HasSubitem(const std::string& name) const override {
    SchemeNodePair pair = nodes_;
    return TrySubitem(pair, name);
  }

  bool IsDownloadSupported(const std::string& name) const override {
    SchemeNodePair pair = nodes_;
    return pair.Descend("object") && pair.Descend("subobjects") && pair.Descend(name) &&
           ReadFlag(pair.Download(), "download_supported");
  }

 private:
  // A member of the download node's "object" description.
  bool ObjectFlag(const char* key) const {
    const Json::Value* object = FindMember(nodes_.Download(), "object");
    return object && ReadFlag(*object, key);
  }
  std::string ObjectText(const char* key) const {
    const Json::Value* object = FindMember(nodes_.Download(), "object");
    return object ? ReadText(*object, key) : std::string();
  }

  void AddComponent(const std::string& name, bool skip) {
    if (name.empty() || skip) return;
    zipPath_ = JoinItemPath(zipPath_, name);
    if (generator_) generator_->AddComponent(itemPath_);
  }
  void AddZipSegment(const std::string& name) {
    AddComponent(name, ReadFlag(nodes_.Download(), "skip_directory_creation"));
  }
  void AddObjectZipSegment(const std::string& id) { AddComponent(id, ObjectFlag("skip_directory_creation")); }
  void AddNamingRule(const std::string& rule) {
    if (!rule.empty() && generator_) generator_->AddRule(rule);
  }

  // "subitems", then `name`, from `pair`; when that fails and a collection
  // step was taken before, once more from the pair that step began at.
  bool TrySubitem(SchemeNodePair& pair, const std::string& name) const {
    if (pair.Descend("subitems") && pair.Descend(name)) return true;
    if (!anchor_) return false;
    pair = *anchor_;
    return pair.Descend("subitems") && pair.Descend(name);
  }

  bool StepToSubitem(SchemeNodePair& pair, const std::string& name) {
    inRecursive_ = ReadFlag(pair.Archive(), "recursive");
    if (!inRecursive_) anchor_ = pair;
    if (!TrySubitem(pair, name)) return false;
    nodes_ = pair;
    return true;
  }

  SchemeNodePair nodes_;
  std::string itemPath_;
  std::string subobject_;
  std::string virtualPrefix_;
  std::string kind_;
  std::string zipPath_;
  bool isFolder_ = false;
  std::optional<SchemeNodePair> anchor_;
  bool inRecursive_ = false;
  std::shared_ptr<NamingRuleGenerator> generator_;
};

// The first segment of `path`, which loses it and its separator; a path whose
// only "/" is its last character is one segment.
std::string SplitFirstSegment(std::string& path) {
  const std::size_t p = path.find('/');
  if (p == std::string::npos || p + 1 >= path.size()) return std::exchange(path, std::string());
  std::string segment = path.substr(0, p);
  path.erase(0, p + 1);
  return segment;
}

bool DownloadBlobCursorImpl::Enter(const std::string& path) {
  if (path == "/") return false;
  std::string rest = path;
  if (rest.starts_with("/data/")) {
    rest.erase(0, 6);
  } else if (rest.starts_with("data/")) {
    rest.erase(0, 5);
  }
  if (rest.ends_with('/')) rest.pop_back();

  enum class State { kCollection, kObject, kSubobject };
  SchemeNodePair work = nodes_;
  std::string segment = SplitFirstSegment(rest);
  std::string candidate;
  State state = State::kCollection;
  for (;;) {
    switch (state) {
      case State::kCollection: {
        const Json::Value* kinds = FindMember(work.Download(), "kinds");
        kind_ = kinds ? ReadText(*kinds, segment) : std::string();
        const std::string requested = segment;
        const Json::Value* mappings = FindMember(work.Download(), "mappings");
        if (const Json::Value* mapped = mappings ? FindMember(*mappings, segment) : nullptr;
            mapped && mapped->isString()) {
          segment = mapped->asString();
        }
        if (!StepToSubitem(work, segment)) {
          candidate = JoinItemPath(segment, rest);
          state = State::kSubobject;
        } else if (ReadFlag(work.Archive(), "virtual_collection")) {
          virtualPrefix_ = JoinItemPath(virtualPrefix_, segment);
          AddZipSegment(segment);
        } else {
          isFolder_ = ObjectFlag("download_as_folder");
          itemPath_ = JoinItemPath(itemPath_, segment);
          AddZipSegment(requested);
          state = State::kObject;
        }
        break;
      }
      case State::kObject:
        if (segment.empty()) return true;
        itemPath_ = JoinItemPath(itemPath_, segment);
        AddObjectZipSegment(segment);
        AddNamingRule(ObjectText("naming_rule"));
        state = State::kCollection;
        break;
      case State::kSubobject:
        if (candidate.empty()) return true;
        // No scheme keeps sub-objects outside an object description, so a
        // match here changes nothing either; the walk goes on.
        if (work.Descend("subobjects")) static_cast<void>(work.Descend(candidate));
        state = State::kCollection;
        break;
    }
    segment = SplitFirstSegment(rest);
  }
}

}  // namespace

std::shared_ptr<DownloadBlobCursor> CreateDownloadBlobCursor(std::shared_ptr<const Json::Value> archiveScheme,
                                                             std::shared_ptr<const Json::Value> downloadScheme) {
  return std::make_shared<DownloadBlobCursorImpl>(SchemeNodePair(std::move(archiveScheme), std::move(downloadScheme)));
}

}  // namespace ArchiveServer
