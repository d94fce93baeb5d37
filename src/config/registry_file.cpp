/*
 * Keeps one first-level registry key as an XML document in memory and writes it back by a
 * three-way merge. MakeFileItem creates a FileItem and lets it read the file; from then on
 * TagItem, TagIterator and TagProps work directly on the elements of CurrentXmlData. Changes are
 * made under the lock of the shared FileState and set its modified flag, which tells Flush that
 * there is something to write. Flush hands OriginalData, CurrentXmlData and a fresh read of the
 * file to MergeElements, which builds the document to write. Read has to succeed before the item
 * is used, because it creates RootTag.
 */
#include "config/registry_file.h"

#include <map>
#include <mutex>

#include "common/mutex.h"
#include "common/safe_assert.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "config/registry_errors.h"
#include "config/xml_reader.h"
#include "config/xml_writer.h"

namespace Common::Registry {

namespace {

// These names are the file format. The merge copies only elements it knows by them, so after a
// renaming the entries of existing files would be dropped at the next write.
constexpr char ATTR_NAME[] = "name";
constexpr char kTypeAttribute[] = "type";
constexpr char kValueElement[] = "value";
constexpr char kKeyElement[] = "key";
constexpr char kRootElement[] = "registry";

// What one file's items share: the lock over the document and whether it
// changed since it was read or last written.
struct FileState {
  Mutex lock;
  bool modified = false;
};
using StateLock = std::lock_guard<Mutex>;

// One element of the document, a key or a value. The element is borrowed, and the shared state
// keeps only the lock alive, so an item must not be used once the FileItem or the element is gone.
// Flush leaves CurrentXmlData in place, so items stay usable after a write.
class TagItem : public Item {
 public:
  TagItem(XmlTag* element, std::shared_ptr<FileState> state) : element_(element), state_(std::move(state)) {}

  std::unique_ptr<ItemIterator> GetIterator() override;
  std::unique_ptr<ItemProps> GetProps() override;
  void MarkDeleted() override {}
  Error CreateSubitem(ItemSort sort, const UString& name, std::unique_ptr<Item>& item) override {
    StateLock lock(state_->lock);
    auto* child = new XmlTag(sort == VALUE ? kValueElement : kKeyElement);
    SetXmlAttribute(child, ATTR_NAME, name);
    AppendXmlChild(element_, child);
    state_->modified = true;
    item = std::make_unique<TagItem>(child, state_);
    return Error();
  }

 private:
  friend class TagIterator;
  friend class TagProps;
  XmlTag* element_;
  std::shared_ptr<FileState> state_;
};

// Walks the children by index, keys and values mixed. It refers to the TagItem, which has to
// outlive it. GetName, GetSort and Open index without a bounds check, so IsValid has to be true
// first.
class TagIterator : public ItemIterator {
 public:
  explicit TagIterator(TagItem& item) : item_(item) {}

  void Next() override { ++position_; }
  bool IsValid() override {
    StateLock lock(item_.state_->lock);
    return position_ < item_.element_->Children.size();
  }
  UString GetName() override {
    StateLock lock(item_.state_->lock);
    return GetXmlAttribute(Current(), ATTR_NAME, UString());
  }
  ItemSort GetSort() override {
    StateLock lock(item_.state_->lock);
    return Current()->Name == kValueElement ? VALUE : KEY;
  }
  Error Open(std::unique_ptr<Item>& item) override {
    item = std::make_unique<TagItem>(Current(), item_.state_);
    return Error();
  }
  Error Delete() override {
    StateLock lock(item_.state_->lock);
    item_.state_->modified = true;
    XmlTag* child = position_ < item_.element_->Children.size() ? Current() : nullptr;
    if (child == nullptr || !RemoveXmlChild(item_.element_, child)) {
      return RegistryErrors::Make(RegistryErrors::kTagNotRemoved, ERROR_LOCATION);
    }
    delete child;
    return Error();
  }

 private:
  XmlTag* Current() const { return item_.element_->Children[position_]; }
  TagItem& item_;
  std::size_t position_ = 0;
};

class TagProps : public ItemProps {
 public:
  explicit TagProps(TagItem& item) : item_(item) {}

  UString GetProperty(const UString& name) override {
    StateLock lock(item_.state_->lock);
    return GetXmlAttribute(item_.element_, WideToAscii(name).c_str(), UString());
  }
  void SetProperty(const UString& name, const UString& text) override {
    StateLock lock(item_.state_->lock);
    SetXmlAttribute(item_.element_, WideToAscii(name).c_str(), text);
    item_.state_->modified = true;
  }
  UString GetText() override {
    StateLock lock(item_.state_->lock);
    return item_.element_->Text.empty() ? UString() : item_.element_->Text[0];
  }
  void SetText(const UString& text) override {
    StateLock lock(item_.state_->lock);
    item_.state_->modified = true;
    if (item_.element_->Text.empty()) {
      item_.element_->Text.push_back(text);
    } else {
      item_.element_->Text[0] = text;
    }
  }

 private:
  TagItem& item_;
};

std::unique_ptr<ItemIterator> TagItem::GetIterator() { return std::make_unique<TagIterator>(*this); }
std::unique_ptr<ItemProps> TagItem::GetProps() { return std::make_unique<TagProps>(*this); }

// ---- merging ----

struct MergeItem {
  const XmlTag* OriginalData = nullptr;
  const XmlTag* NewData = nullptr;
  const XmlTag* OnDiskData = nullptr;
  bool IsKey = false;
};
using MergeMap = std::map<UString, MergeItem>;

// Groups the children of the three versions by name. A version is null when it lacks the parent
// key. Children without a name are skipped, and of two with the same name in one version the later
// one counts. The map sorts by name, so the written file is in name order, not in document order.
MergeMap CollectChildren(const XmlTag* o, const XmlTag* n, const XmlTag* d, bool keys) {
  MergeMap map;
  const XmlTag* versions[] = {o, n, d};
  for (int v = 0; v < 3; ++v) {
    if (versions[v] == nullptr) continue;
    for (const XmlTag* child : versions[v]->Children) {
      if (child == nullptr || child->Name != (keys ? kKeyElement : kValueElement)) continue;
      const auto name = child->Attributes.find(ATTR_NAME);
      if (name == child->Attributes.end()) continue;
      MergeItem& item = map[name->second];
      (v == 0 ? item.OriginalData : v == 1 ? item.NewData : item.OnDiskData) = child;
      item.IsKey = keys;
    }
  }
  return map;
}

UString FirstRun(const XmlTag* tag) { return tag->Text.empty() ? UString() : tag->Text[0]; }

bool SameValue(const XmlTag* a, const XmlTag* b) {
  return GetXmlAttribute(a, kTypeAttribute, UString()) == GetXmlAttribute(b, kTypeAttribute, UString()) &&
         FirstRun(a) == FirstRun(b);
}

// Decides which version of an entry is written; null drops it. With x0 as the original, xA in this
// tree and x0 in the file, xA wins; with x0 in this tree and xB in the file, xB wins. If both
// sides added the same name, this tree's entry is taken. A deletion on either side beats a change
// on the other.
const XmlTag* ChooseVersion(const MergeItem& item) {
  if (item.OriginalData == nullptr) {
    SAFE_ASSERT(item.OriginalData != 0 || item.NewData != 0 || item.OnDiskData != 0);
    return item.NewData != nullptr ? item.NewData : item.OnDiskData;
  }
  if (item.NewData == nullptr) return nullptr;     // deleted in this tree
  if (item.OnDiskData == nullptr) return nullptr;  // deleted in the file meanwhile
  // For a key the choice only says that it survives; MergeElements merges its contents entry by
  // entry.
  if (item.IsKey) return item.OnDiskData;
  // A value this tree left as it was takes what the file holds now.
  return SameValue(item.OriginalData, item.NewData) ? item.OnDiskData : item.NewData;
}

void MergeElements(const XmlTag* o, const XmlTag* n, const XmlTag* d, XmlTag* result) {
  for (const auto& [name, item] : CollectChildren(o, n, d, false)) {
    const XmlTag* chosen = ChooseVersion(item);
    if (chosen == nullptr) continue;
    auto* value = new XmlTag(kValueElement);
    SetXmlAttribute(value, ATTR_NAME, name);
    SetXmlAttribute(value, kTypeAttribute, GetXmlAttribute(chosen, kTypeAttribute, UString()));
    value->Text[0] = FirstRun(chosen);
    AppendXmlChild(result, value);
  }
  for (const auto& [name, item] : CollectChildren(o, n, d, true)) {
    if (ChooseVersion(item) == nullptr) continue;
    auto* key = new XmlTag(kKeyElement);
    SetXmlAttribute(key, ATTR_NAME, name);
    AppendXmlChild(result, key);
    // An added key has no original, so its children count as added too, and those of both sides
    // are joined.
    MergeElements(item.OriginalData, item.NewData, item.OnDiskData, key);
  }
}

// Reads a whole document from the start of `file`. An empty file gives no
// document and success.
Error ReadDocument(ri_file& file, const UString& name, XmlTagPtr& document) {
  document.reset();
  file.Rewind();
  const std::int64_t size = file.GetSize();
  if (file.HasError()) {
    return RegistryErrors::MakeFileError(RegistryErrors::kFileUnreadable, name, 0, 0, ERROR_LOCATION)
        .AddReason(file.TakeError());
  }
  if (size == 0) return Error();
  std::uint32_t line = 0, column = 0;
  if (LoadXml(document, file, line, column)) return Error();
  document.reset();
  Error error = RegistryErrors::MakeFileError(RegistryErrors::kFileUnreadable, name, line, column, ERROR_LOCATION);
  if (file.HasError()) error.AddReason(file.TakeError());
  return error;
}

class FileItem : public Item {
 public:
  FileItem(std::unique_ptr<FileAccessor> accessor, UString name, bool readOnly)
      : Name(std::move(name)), Accessor(std::move(accessor)), readOnly_(readOnly) {}

  ~FileItem() override {
    // A destructor cannot return the error, so it is only traced; a caller who has to know about a
    // failed write must call Flush first.
    Error error = Flush();
    if (error.IsFailure()) TraceError(kTraceError, error);
  }

  Error Read() {
    std::unique_ptr<ri_file> file;
    Error error = Accessor->OpenRead(file);
    if (error.IsFailure() && error.GetCode() != FileErrors::kNotFound) {
      return RegistryErrors::MakeFileError(RegistryErrors::kFileUnreadable, Name, 0, 0, ERROR_LOCATION)
          .AddReason(error);
    }
    if (file != nullptr) {
      error = ReadDocument(*file, Name, CurrentXmlData);
      if (error.IsFailure()) return error;
    }
    if (CurrentXmlData == nullptr) {
      // A new key: written on release (a read-only tree writes nothing).
      CurrentXmlData = std::make_unique<XmlTag>(kRootElement);
      SetXmlAttribute(CurrentXmlData.get(), ATTR_NAME, Name);
      // On a read-only tree the flag stays clear, so that flushing a missing key without changes
      // succeeds instead of failing with kReadOnly.
      state_->modified = !readOnly_;
    } else {
      // Edits change CurrentXmlData in place; without this copy the merge could not tell what this
      // tree changed.
      OriginalData = CloneXmlTag(CurrentXmlData.get());
    }
    SAFE_ASSERT(GetXmlAttribute(CurrentXmlData.get(), ATTR_NAME, UString()) == Name);
    RootTag = std::make_unique<TagItem>(CurrentXmlData.get(), state_);
    return Error();
  }

  std::unique_ptr<ItemIterator> GetIterator() override { return RootTag->GetIterator(); }
  std::unique_ptr<ItemProps> GetProps() override { return RootTag->GetProps(); }
  void MarkDeleted() override { Deleted = true; }
  Error CreateSubitem(ItemSort sort, const UString& name, std::unique_ptr<Item>& item) override {
    return RootTag->CreateSubitem(sort, name, item);
  }

  Error Flush() override {
    // Held until the end, so that no item can change the document between the merge and the
    // clearing of the flag, which would lose that change.
    StateLock lock(state_->lock);
    // A deleted key must stop here, since OpenWrite would create its file again.
    if (Deleted || !state_->modified) return Error();
    if (readOnly_) return RegistryErrors::MakeWithKey(RegistryErrors::kReadOnly, Name, ERROR_LOCATION);
    std::unique_ptr<rio_file> file;
    Error error = Accessor->OpenWrite(file);
    if (error.IsFailure()) return WriteFailure(error);
    XmlTagPtr onDisk;
    // The exclusive lock lasts as long as this file object, so no other writer gets in between
    // this read and Replace. When the key is new and its file still empty, OriginalData and onDisk
    // are both null, and everything this tree holds counts as added.
    error = ReadDocument(*file, Name, onDisk);
    if (error.IsFailure()) return WriteFailure(error);  // a damaged file is left as it is
    XmlTag result(kRootElement);
    SetXmlAttribute(&result, ATTR_NAME, Name);
    MergeElements(OriginalData.get(), CurrentXmlData.get(), onDisk.get(), &result);
    error = Accessor->Replace(*file, SaveXmlToString(&result, XmlSaveIndent | XmlSaveBom));
    if (error.IsFailure()) return WriteFailure(error);
    // What was written is the base of the next merge.
    OriginalData = CloneXmlTag(CurrentXmlData.get());
    // Cleared only after Replace succeeded; the failing returns above leave it set, so a later
    // Flush or the destructor tries again.
    state_->modified = false;
    return Error();
  }

 private:
  Error WriteFailure(const Error& reason) {
    return RegistryErrors::MakeWithKey(RegistryErrors::kFileNotWritten, Name, ERROR_LOCATION).AddReason(reason);
  }

  const UString Name;
  std::unique_ptr<FileAccessor> Accessor;
  XmlTagPtr OriginalData;
  XmlTagPtr CurrentXmlData;
  std::unique_ptr<TagItem> RootTag;
  bool Deleted = false;
  const bool readOnly_;
  std::shared_ptr<FileState> state_ = std::make_shared<FileState>();
};

}  // namespace

Error MakeFileItem(std::unique_ptr<FileAccessor> accessor, const UString& name, bool readOnly,
                   std::unique_ptr<Item>& item) {
  auto fileItem = std::make_unique<FileItem>(std::move(accessor), name, readOnly);
  Error error = fileItem->Read();
  // The FileItem is destroyed on this return and its destructor calls Flush. That writes nothing,
  // because Read sets the modified flag only after its last failing return.
  if (error.IsFailure()) return error;
  item = std::move(fileItem);
  return Error();
}

}  // namespace Common::Registry
