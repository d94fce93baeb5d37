// The naming rules of one download: each rule renames one component of a ZIP
// entry's folder path with a text built from an item's JSON. One rule list
// serves a whole family of download cursors (a cursor and all its clones) and
// the blobs they yield; the cursors add rules as they walk and cut the list
// back as they leave objects, so that when a blob is handed out the list holds
// the rules of the objects along its path.
//
// A cut is either immediate (Truncate) or deferred: a released cursor records
// the count to cut back to, and the naming step carries the cut out once it
// has named the next blob (ApplyDeferredCut). The list is used by the one task
// that reads a download; it takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ArchiveServer {

struct NamingRule {
  // The 1-based component of the ZIP folder path that the rule replaces.
  std::int32_t level = 0;
  // The rule text ("field:name", "id,const:.jpg", ...).
  std::string rule;
  // The storage path of the item whose JSON gives the rule's values.
  std::string itemPath;
};

struct NamingRuleObject {
  std::vector<NamingRule> rules;
  std::int32_t deferredMark = -1;
  bool hasDeferredMark = false;

  // Removes the rules from position `count` to the end; a count at or beyond
  // the end (or below 0) removes nothing.
  void Truncate(std::int32_t count) {
    if (count >= 0 && static_cast<std::size_t>(count) < rules.size()) rules.resize(static_cast<std::size_t>(count));
  }
  // Carries out the deferred cut, if one is recorded, and clears it.
  void ApplyDeferredCut() {
    if (!hasDeferredMark) return;
    Truncate(deferredMark);
    hasDeferredMark = false;
  }
  std::int32_t Count() const { return static_cast<std::int32_t>(rules.size()); }
};

}  // namespace ArchiveServer
