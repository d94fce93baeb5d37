/*
 * Looks up named texts in an XML entry and parses that entry again after a language change. The
 * change handler just raises a global counter; each loader compares it with the value of its last
 * parse when a lookup calls Refresh. Documents pile up in the loader until it is destroyed, which
 * keeps pointers from earlier lookups usable. One loader for the whole process is built on first
 * use and released at exit.
 */
#include "config/xml_resource.h"

#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>

#include "common/language_change.h"
#include "common/mutex.h"
#include "common/safe_assert.h"
#include "common/utf8.h"
#include "config/resource_archive.h"
#include "config/xml_reader.h"

namespace Common {

namespace {

std::atomic<std::int64_t> languageGeneration{0};

void BumpLanguageGeneration() { languageGeneration.fetch_add(1); }

}  // namespace

class ResourceLoader {
 public:
  // Starting one below the counter makes the first Refresh parse: with the counter at 0,
  // generation_ is -1 and differs.
  ResourceLoader(ResourceEntryOpener opener, void* context, const char* entryName)
      : opener_(opener), context_(context), entryName_(entryName), generation_(languageGeneration.load() - 1) {}

  // Parses the entry again when the language changed since the last parse;
  // the root of the newest document, or null.
  const XmlTag* Refresh() {
    std::lock_guard<Mutex> lock(lock_);
    // Read before the entry is opened, so a change that arrives during parsing leaves generation_
    // behind and the next call parses again.
    const std::int64_t generation = languageGeneration.load();
    if (generation != generation_) {
      XmlTagPtr document;
      if (std::unique_ptr<i_file> entry = opener_(context_, entryName_.c_str())) {
        std::uint32_t line = 0, column = 0;
        // A failed read may leave a partial tree; dropping it makes failure show as null.
        if (!LoadXml(document, *entry, line, column)) document.reset();
      }
      // A null result is stored too. It hides the older document and, with generation_ updated, is
      // not retried until the language changes again.
      documents_.push_back(std::move(document));
      generation_ = generation;
    }
    return documents_.empty() ? nullptr : documents_.back().get();
  }

 private:
  ResourceEntryOpener opener_;
  void* context_;
  const std::string entryName_;
  std::int64_t generation_;
  Mutex lock_;
  std::list<XmlTagPtr> documents_;
};

ResourceLoader* LoadXmlResourceWith(ResourceEntryOpener opener, void* context, const char* entryName) {
  // The unique pointer frees the loader when the first parse fails; release hands it to the caller
  // on success.
  auto loader = std::make_unique<ResourceLoader>(opener, context, entryName);
  RegisterLanguageChangeHandler(BumpLanguageGeneration);
  if (loader->Refresh() == nullptr) return nullptr;
  return loader.release();
}

const UChar* FindResourceString(ResourceLoader* loader, const char* name) {
  if (loader == nullptr) return nullptr;
  const XmlTag* root = loader->Refresh();
  if (root == nullptr) return nullptr;
  const UString wanted = AsciiToWide(name);
  if (root->Children.empty()) {
    SAFE_ASSERT(false);
    return nullptr;
  }
  for (const XmlTag* child : root->Children) {
    if (child == nullptr || child->Name != "string") continue;
    // Reports an element whose text is split by children, then carries on: "before<b/>after" has
    // two runs and still yields "before". Elements passed on the way to the match are checked as
    // well.
    if (child->Text.size() != 1) SafeAssertFailed("(*iter)->Text.size() == 1", __FILE__, __LINE__);
    const auto attribute = child->Attributes.find("name");
    // The first match wins. The check for an empty Text guards the access to run 0.
    if (attribute != child->Attributes.end() && attribute->second == wanted && !child->Text.empty()) {
      return child->Text[0].c_str();
    }
  }
  SAFE_ASSERT(false);
  return nullptr;
}

const UChar* GetResourceRootAttribute(ResourceLoader* loader, const char* name) {
  if (loader == nullptr) return nullptr;
  const XmlTag* root = loader->Refresh();
  if (root == nullptr) return nullptr;
  // Unlike an unknown string name, a missing attribute is an ordinary outcome and raises no
  // assertion.
  const auto attribute = root->Attributes.find(name);
  return attribute == root->Attributes.end() ? nullptr : attribute->second.c_str();
}

void DestroyResourceLoader(ResourceLoader* loader) { delete loader; }

namespace {

std::unique_ptr<i_file> OpenArchiveEntry(void* archive, const char* entryName) {
  return std::unique_ptr<i_file>(OpenResourceEntry(static_cast<i_dir*>(archive), entryName, nullptr));
}

ResourceLoader* processLoader = nullptr;

void DestroyProcessLoader() {
  DestroyResourceLoader(processLoader);
  processLoader = nullptr;
}

}  // namespace

ResourceLoader* LoadXmlResource(i_dir* archive, const char* entryName) {
  if (archive == nullptr) return nullptr;
  // The archive pointer is kept as the opener's context and used at each new parse, so the archive
  // must outlive the lookups.
  return LoadXmlResourceWith(OpenArchiveEntry, archive, entryName);
}

ResourceLoader* GetResourceLoader() {
  static std::once_flag once;
  std::call_once(once, [] {
    processLoader = LoadXmlResource(GetResourceArchive(), "resource.xml");
    if (processLoader == nullptr) {
      SafeAssertFailed("ResourceLoader", __FILE__, __LINE__);
      // Returning normally still completes the once flag, so a failed load is not tried again.
      return;
    }
    std::atexit(DestroyProcessLoader);
  });
  return processLoader;
}

const UChar* GetResourceString(const char* name) { return FindResourceString(GetResourceLoader(), name); }

}  // namespace Common
