/*
 * Presents the hives as a tree of items that RegKey walks. OpenRegistryRoot builds the fixed tree
 * from the folders in use, and DoCreateRegistry wraps it in a RootItem and opens the hive's key.
 * The way down leads through MemItem nodes in memory to a leaf, where CommonDirItemFab opens or
 * creates the folder and returns a CommonDirItem, whose files become subkeys through MakeFileItem.
 * The read-only flag passes from the maker to the folder item and on to the file item. The folders
 * in use are shared by the whole process behind a mutex.
 */
#include "config/registry_hives.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/code_page.h"
#include "common/message_catalog.h"
#include "common/safe_assert.h"
#include "config/registry_accessor.h"
#include "config/registry_errors.h"
#include "config/registry_file.h"
#include "config/registry_node.h"
#include "file/posix_dir.h"
#include "platform/thread_safety.h"

namespace Common::Registry {

namespace {

const access_rights kFolderRights{0, 0700};

// ---- the fixed tree ----

class MemItem : public Item {
 public:
  // Both pointers are borrowed: the node and the maker must outlive this item and the items opened
  // from it.
  MemItem(const StandardTree* tree, ItemFab* fab) : tree_(tree), fab_(fab) {}

  std::unique_ptr<ItemIterator> GetIterator() override;
  std::unique_ptr<ItemProps> GetProps() override { return nullptr; }
  void MarkDeleted() override {}
  Error CreateSubitem(ItemSort, const UString&, std::unique_ptr<Item>&) override {
    // The inner nodes are fixed, so a path that leaves the standard tree fails here and creates
    // nothing on disk.
    return RegistryErrors::Make(RegistryErrors::kNotSupported, ERROR_LOCATION);
  }

 private:
  friend class MemIterator;
  const StandardTree* tree_;
  ItemFab* fab_;
};

class MemIterator : public ItemIterator {
 public:
  explicit MemIterator(MemItem& item) : item_(item) {}
  void Next() override { ++position_; }
  bool IsValid() override { return position_ < item_.tree_->Children.size(); }
  UString GetName() override { return Current().Name; }
  ItemSort GetSort() override { return KEY; }
  // A leaf leaves the in-memory tree: the maker turns its mount into a folder item. An inner node
  // becomes another MemItem with the same maker. No folder is touched until its leaf is opened, so
  // listing the children needs no disk access.
  Error Open(std::unique_ptr<Item>& item) override {
    const StandardTree& child = Current();
    if (child.IsLeaf()) return item_.fab_->Create(*child.Mount, item);
    item = std::make_unique<MemItem>(&child, item_.fab_);
    return Error();
  }
  Error Delete() override { return RegistryErrors::Make(RegistryErrors::kNotSupported, ERROR_LOCATION); }

 private:
  // The index is not checked, so callers must have seen IsValid() return true for this position.
  const StandardTree& Current() const { return *item_.tree_->Children[position_]; }
  MemItem& item_;
  std::size_t position_ = 0;
};

std::unique_ptr<ItemIterator> MemItem::GetIterator() { return std::make_unique<MemIterator>(*this); }

// The "root" node's item: owns the whole fixed tree and the folder maker.
class RootItem : public MemItem {
 public:
  // The base class takes the raw pointers before the members take ownership. Moving a unique_ptr
  // does not move the object it points to, so the pointers stay valid.
  RootItem(std::unique_ptr<StandardTree> tree, std::unique_ptr<ItemFab> fab)
      : MemItem(tree.get(), fab.get()), StandardTreeHolder(std::move(tree)), Fab(std::move(fab)) {
    SAFE_ASSERT(StandardTreeHolder.get() && Fab.get());
  }

 private:
  std::unique_ptr<StandardTree> StandardTreeHolder;
  std::unique_ptr<ItemFab> Fab;
};

// A folder that does not exist, seen by a read-only tree: no entries.
class EmptyFolderItem : public MemItem {
 public:
  // The null maker is never used, because a node without children gives the iterator nothing to
  // open.
  EmptyFolderItem() : MemItem(&Empty(), nullptr) {}
  Error CreateSubitem(ItemSort, const UString&, std::unique_ptr<Item>&) override {
    return RegistryErrors::Make(RegistryErrors::kReadOnly, ERROR_LOCATION);
  }

 private:
  static const StandardTree& Empty() {
    static const StandardTree kEmpty;
    return kEmpty;
  }
};

// ---- configuration folders ----

bool IsSafeKeyName(const UString& name) {
  // With a slash, "a/b" would name a file in another folder; a null character would end the name
  // early wherever it is passed on as a C string. The name ".." needs no check of its own, since
  // the suffix ".config" turns it into "...config".
  return name.find(u'/') == UString::npos && name.find(u'\0') == UString::npos;
}

// A configuration folder seen as a key: its files are the subkeys, and it holds no values itself.
class CommonDirItem : public Item {
 public:
  CommonDirItem(std::unique_ptr<rio_dir> dir, const MountedDir& mount, bool readOnly)
      : Dir(std::move(dir)), prefix_(mount.prefix), suffix_(mount.suffix), readOnly_(readOnly) {
    SAFE_ASSERT(Dir.get());
  }

  std::unique_ptr<ItemIterator> GetIterator() override;
  std::unique_ptr<ItemProps> GetProps() override { return nullptr; }
  void MarkDeleted() override {}

  Error CreateSubitem(ItemSort sort, const UString& name, std::unique_ptr<Item>& item) override {
    // Values live inside a key file, so there is no place for one directly at folder level.
    if (sort == VALUE) return RegistryErrors::Make(RegistryErrors::kNotSupported, ERROR_LOCATION);
    // A key name becomes a file name: it may not lead out of the folder.
    if (!IsSafeKeyName(name)) {
      return RegistryErrors::MakeWithKey(RegistryErrors::kSubkeyPathInvalid, name, ERROR_LOCATION);
    }
    // For example, "Foo" in the current user's hive becomes ".hkcu_Foo.config".
    return OpenKeyFile(prefix_ + name + suffix_, name, item);
  }

  // The key name of a file name: without the prefix and the suffix.
  UString KeyName(const UString& file) const {
    // The length check comes first so that prefix and suffix cannot overlap and the subtractions
    // cannot wrap. ".hkcu_Foo.config" has 16 characters; without the 6 of the prefix and the 7 of
    // the suffix, the 3 of "Foo" remain.
    if (file.size() >= prefix_.size() + suffix_.size() && file.compare(0, prefix_.size(), prefix_) == 0 &&
        file.compare(file.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
      return file.substr(prefix_.size(), file.size() - prefix_.size() - suffix_.size());
    }
    // A file that does not fit the pattern is listed under its full file name.
    return file;
  }

  // Takes the file name as well as the key name, because an iterator may open a file that does not
  // fit the pattern, and its name could not be rebuilt from the key name.
  Error OpenKeyFile(const UString& file, const UString& name, std::unique_ptr<Item>& item) {
    // The accessor takes ownership of a directory object, so it gets a second one for the same
    // folder and this item keeps its own.
    std::unique_ptr<rio_dir> folder(Dir->OpenDir(u"."));
    if (folder == nullptr) return Dir->TakeError();
    return MakeFileItem(MakeCommonFileAccessor(std::move(folder), file), name, readOnly_, item);
  }

  std::unique_ptr<rio_dir> Dir;

 private:
  const UString prefix_;
  const UString suffix_;
  const bool readOnly_;
};

class CommonDirIterator : public ItemIterator {
 public:
  explicit CommonDirIterator(CommonDirItem& item) : item_(item), entries_(item.Dir->GetIterator()) {
    // Drops any error left by getting the iterator. Delete() returns the last error of Dir as its
    // own result and would otherwise report the old one.
    item_.Dir->ResetLastError();
    SkipReplacements();
  }
  void Next() override {
    entries_->Next();
    SkipReplacements();
  }
  // A null iterator and one with an error both end the listing. The other methods may be called
  // only while this returns true.
  bool IsValid() override { return entries_ != nullptr && !entries_->HasError(); }
  UString GetName() override { return item_.KeyName(FileName()); }
  ItemSort GetSort() override { return KEY; }
  Error Open(std::unique_ptr<Item>& item) override { return item_.OpenKeyFile(FileName(), GetName(), item); }
  // Removes the whole key file, and with it everything stored below this first-level key.
  Error Delete() override {
    item_.Dir->Remove(FileName().c_str());
    return item_.Dir->TakeError();
  }

 private:
  UString FileName() const {
    const UChar* name = entries_->GetName();
    return name != nullptr ? name : u"";
  }
  // Temporary files of a write in progress (or of one cut short) are no keys.
  void SkipReplacements() {
    while (IsValid()) {
      const UString name = FileName();
      // Six characters are the shortest match, a dot followed by ".new~". ".Lumvarin.config.new~"
      // is skipped, while ".hkcu_Foo.config" starts with a dot as well but has another ending and
      // stays a key.
      if (name.size() < 6 || name.front() != u'.' || name.compare(name.size() - 5, 5, u".new~") != 0) break;
      entries_->Next();
    }
  }

  CommonDirItem& item_;
  std::unique_ptr<i_dir::iterator> entries_;
};

std::unique_ptr<ItemIterator> CommonDirItem::GetIterator() { return std::make_unique<CommonDirIterator>(*this); }

class CommonDirItemFab : public ItemFab {
 public:
  CommonDirItemFab(std::unique_ptr<rio_dir> root, bool readOnly) : root_(std::move(root)), readOnly_(readOnly) {}

  // Walks from the file-system root to the mount's folder one component at a time, creating what
  // is missing unless the tree is read-only.
  Error Create(const MountedDir& mount, std::unique_ptr<Item>& item) override {
    // Works on a second object for the root, so root_ remains usable for the next mount.
    std::unique_ptr<rio_dir> current(root_ != nullptr ? root_->OpenDir(u".") : nullptr);
    if (current == nullptr) return RegistryErrors::Make(RegistryErrors::kDirectoryNotCreated, ERROR_LOCATION);
    const UString& folder = mount.folder;
    // "/etc/Veltora" gives an empty component, then "etc" and "Veltora"; the last one sets start
    // to 13, past the size of 12, which ends the loop. Skipping empty components also allows
    // doubled and trailing slashes.
    for (std::size_t start = 0; start <= folder.size();) {
      std::size_t end = folder.find(u'/', start);
      if (end == UString::npos) end = folder.size();
      const UString component = folder.substr(start, end - start);
      start = end + 1;
      if (component.empty()) continue;
      std::unique_ptr<i_dir::iterator> entry(current->GetIterator(component.c_str()));
      // A missing entry is an expected answer here, so its error must not reach the HasError()
      // checks below.
      current->ResetLastError();
      if (entry == nullptr) {
        // The first missing component settles it: nothing below it can exist, and a read-only tree
        // may not create it.
        if (readOnly_) {
          item = std::make_unique<EmptyFolderItem>();
          return Error();
        }
        current->CreateDir(component.c_str(), &kFolderRights);
        // Another tree or process may have made it meanwhile.
        if (current->LastError().GetCode() == FileErrors::kAlreadyExists) current->ResetLastError();
        if (current->HasError()) {
          return RegistryErrors::Make(RegistryErrors::kDirectoryNotCreated, ERROR_LOCATION)
              .AddReason(current->TakeError());
        }
      } else if (entry->GetFileType() != kFileTypeDirectory && entry->GetFileType() != kFileTypeSymLink) {
        // Something other than a folder is in the way. A symbolic link is let through, and the
        // result of OpenDir below decides.
        return RegistryErrors::Make(RegistryErrors::kDirectoryNotCreated, ERROR_LOCATION);
      }
      std::unique_ptr<rio_dir> next(current->OpenDir(component.c_str()));
      if (next == nullptr) return RegistryErrors::Make(RegistryErrors::kDirectoryNotCreated, ERROR_LOCATION);
      current = std::move(next);
    }
    if (current->HasError()) return current->TakeError();
    item = std::make_unique<CommonDirItem>(std::move(current), mount, readOnly_);
    return Error();
  }

 private:
  std::unique_ptr<rio_dir> root_;
  const bool readOnly_;
};

// Adds a leaf at a backslash-separated path, creating inner nodes as needed. Each call handles the
// first component and passes the rest on to the child.
void AddMount(StandardTree& tree, const UString& path, const MountedDir& mount) {
  // A leaf is opened as a folder, so children added to it would never be seen.
  SAFE_ASSERT(!tree.IsLeaf());
  const std::size_t separator = path.find(u'\\');
  const UString name = path.substr(0, separator);
  const UString rest = separator == UString::npos ? UString() : path.substr(separator + 1);
  SAFE_ASSERT(!name.empty());
  auto node = std::make_unique<StandardTree>();
  node->Name = name;
  if (rest.empty()) {
    node->Mount = std::make_unique<MountedDir>(mount);
    tree.Children.push_back(std::move(node));
    return;
  }
  for (auto& child : tree.Children) {
    // Paths that begin alike share their nodes: the second HKEY_LOCAL_MACHINE mount reuses
    // "Software" and adds only "Policies" and what follows. The new node is then dropped.
    if (child->Name == name) return AddMount(*child, rest, mount);
  }
  tree.Children.push_back(std::move(node));
  AddMount(*tree.Children.back(), rest, mount);
}

// The folders in use (computed on first use) and their lock.
struct FoldersState {
  Platform::Mutex mutex;
  std::unique_ptr<RegistryFolders> folders GUARDED_BY(mutex);
};

FoldersState& Folders() {
  static FoldersState state;
  return state;
}

}  // namespace

UString ComputeCurrentUserFolder(const UString& base) {
  std::string home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so `found` must be checked too. The
  // strings of `entry` lie in `buffer`, so the path is copied while the buffer exists.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != 0) {
    home = found->pw_dir;
  } else if (const char* variable = std::getenv("HOME")) {
    home = variable;
  }
  UString folder;
  if (!home.empty()) {
    try {
      folder = LocaleToUnicodeString(home.c_str());
    } catch (const std::exception&) {
      // A home path that cannot be converted counts as unknown, which leads to the base folder.
      folder.clear();
    }
  }
  if (folder.empty()) return base;
  return folder + u"/." + GetMessageText(Msg::MakerFolderName);
}

RegistryFolders GetRegistryFolders() {
  FoldersState& state = Folders();
  Platform::MutexLock lock(state.mutex);
  if (state.folders == nullptr) {
    const UString base = GetMessageText(Msg::SystemConfigFolder);
    // Computed while the lock is held, so concurrent first callers get the same folders. Callers
    // receive a copy that a later SetRegistryFolders does not change.
    state.folders = std::make_unique<RegistryFolders>(RegistryFolders{base, ComputeCurrentUserFolder(base)});
  }
  return *state.folders;
}

// Affects only trees built afterwards, because BuildStandardTree copies the paths into the mounts.
void SetRegistryFolders(const RegistryFolders& folders) {
  FoldersState& state = Folders();
  Platform::MutexLock lock(state.mutex);
  state.folders = std::make_unique<RegistryFolders>(folders);
}

std::unique_ptr<StandardTree> BuildStandardTree(const RegistryFolders& folders) {
  auto root = std::make_unique<StandardTree>();
  root->Name = u"root";
  const UString maker = GetMessageText(Msg::MakerFolderName);
  const UString suffix = u".config";
  AddMount(*root, u"HKEY_LOCAL_MACHINE\\Software\\" + maker, {folders.base, u"", suffix});
  AddMount(*root, u"HKEY_LOCAL_MACHINE\\Software\\Policies\\" + maker, {folders.base + u"/Policies", u"", suffix});
  AddMount(*root, u"HKEY_CLASSES_ROOT", {folders.base + u"/ClassesRoot", u"", suffix});
  AddMount(*root, u"HKEY_USERS", {folders.base + u"/Users", u"", suffix});
  // Without a known home this is the base folder itself. The prefix then keeps the user's "Foo"
  // (".hkcu_Foo.config") apart from the machine's "Foo" ("Foo.config").
  AddMount(*root, u"HKEY_CURRENT_USER", {folders.currentUser, u".hkcu_", suffix});
  return root;
}

Error DoCreateRegistry(std::unique_ptr<RegKey>& key, std::uint32_t hive, rio_dir* root,
                       std::unique_ptr<StandardTree> tree, bool readOnly) {
  // Checked before `tree` is used, so a call without a root may also pass a null tree.
  if (root == nullptr) return RegistryErrors::Make(RegistryErrors::kInitializerInvalid, ERROR_LOCATION);
  const UChar* name = nullptr;
  switch (hive) {
    case HKEY_CLASSES_ROOT: name = u"HKEY_CLASSES_ROOT"; break;
    case HKEY_CURRENT_USER: name = u"HKEY_CURRENT_USER"; break;
    case HKEY_LOCAL_MACHINE: name = u"HKEY_LOCAL_MACHINE"; break;
    case HKEY_USERS: name = u"HKEY_USERS"; break;
    default: return RegistryErrors::Make(RegistryErrors::kInitializerInvalid, ERROR_LOCATION);
  }
  // The maker gets its own object for the root directory, so the caller's `root` is needed only
  // during this call.
  auto fab = std::make_unique<CommonDirItemFab>(std::unique_ptr<rio_dir>(root->OpenDir(u".")), readOnly);
  std::unique_ptr<RegKey> rootKey = MakeRootKey(std::make_unique<RootItem>(std::move(tree), std::move(fab)));
  return rootKey->OpenSubkey(name, key);
}

}  // namespace Common::Registry

namespace Common {

Error OpenRegistryRoot(std::unique_ptr<RegKey>& key, std::uint32_t hive, bool readOnly) {
  std::unique_ptr<Registry::StandardTree> tree = Registry::BuildStandardTree(Registry::GetRegistryFolders());
  std::unique_ptr<posix_dir> working = OpenWorkingDir();
  std::unique_ptr<rio_dir> root(working->OpenDir(u"/"));
  // Checked before `root` is used: when opening "/" fails, the error is kept by `working`.
  if (working->HasError()) return working->TakeError();
  return Registry::DoCreateRegistry(key, hive, root.get(), std::move(tree), readOnly);
}

}  // namespace Common
