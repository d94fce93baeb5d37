/*
 * Builds, copies, edits and frees trees in which a tag owns its children through raw pointers.
 * Text runs and children interleave: run i stands before child i, and the last run follows the
 * last child. Insertion and removal change both vectors together to keep that order. binary_reader
 * turns a stream of element events into such a tree, with a stack of the open tags.
 */
#include "config/xml_tag.h"

#include <algorithm>

#include "common/safe_assert.h"

XmlTag::~XmlTag() { DestroyXmlTag(this); }

// Empties the tag but does not free it, since the destructor calls this on itself. The children
// are moved out first, so the tag no longer refers to them while they are deleted.
void DestroyXmlTag(XmlTag* tag) {
  if (tag == nullptr) return;
  std::vector<XmlTag*> children;
  children.swap(tag->Children);
  for (XmlTag* child : children) delete child;  // the destructor releases the subtree
  tag->Text.clear();
  tag->Attributes.clear();
  tag->Name.clear();
}

XmlTagPtr CloneXmlTag(const XmlTag* tag) {
  auto copy = std::make_unique<XmlTag>(tag->Name);
  copy->Attributes = tag->Attributes;
  copy->Text = tag->Text;
  for (const XmlTag* child : tag->Children) {
    // A null child becomes an empty tag, so the copied children keep their places between the
    // runs.
    XmlTag* childCopy = child != nullptr ? CloneXmlTag(child).release() : new XmlTag();
    childCopy->Parent = copy.get();
    copy->Children.push_back(childCopy);
  }
  return copy;
}

XmlTag* FindXmlChild(const XmlTag* tag, const char* name) {
  for (XmlTag* child : tag->Children) {
    if (child != nullptr && child->Name == name) return child;
  }
  return nullptr;
}

Common::UString GetXmlAttribute(const XmlTag* tag, const char* name, const Common::UString& fallback) {
  const auto it = tag->Attributes.find(name);
  return it == tag->Attributes.end() ? fallback : it->second;
}

void SetXmlAttribute(XmlTag* tag, const char* name, const Common::UString& value) { tag->Attributes[name] = value; }

// Takes ownership of the child. `position` is the index of the new empty run, which follows the
// child. With runs "a", "b" around child X, position 1 gives "a", child, "", X, "b"; position 2
// puts the child after "b".
void InsertXmlChild(XmlTag* parent, std::size_t position, XmlTag* child) {
  position = std::min(position, parent->Text.size());
  child->Parent = parent;
  const std::size_t childIndex = std::min(position == 0 ? 0 : position - 1, parent->Children.size());
  parent->Children.insert(parent->Children.begin() + static_cast<std::ptrdiff_t>(childIndex), child);
  parent->Text.insert(parent->Text.begin() + static_cast<std::ptrdiff_t>(position), Common::UString());
}

void AppendXmlChild(XmlTag* parent, XmlTag* child) { InsertXmlChild(parent, parent->Text.size(), child); }

// Detaches the child without deleting it; the caller then owns it, and its Parent is left as it
// was.
bool RemoveXmlChild(XmlTag* parent, XmlTag* child) {
  const auto it = std::find(parent->Children.begin(), parent->Children.end(), child);
  if (it == parent->Children.end()) return false;
  const std::size_t i = static_cast<std::size_t>(it - parent->Children.begin());
  if (i + 1 < parent->Text.size()) {
    Common::UString& before = parent->Text[i];
    const Common::UString& after = parent->Text[i + 1];
    // Joining must not double a collapsed space: "x " and " y" become "x y".
    if (!before.empty() && before.back() == u' ' && !after.empty() && after.front() == u' ') before.pop_back();
    before += after;
    parent->Text.erase(parent->Text.begin() + static_cast<std::ptrdiff_t>(i + 1));
  }
  parent->Children.erase(it);
  return true;
}

void binary_reader::StartDocument() { tagStack.clear(); }

void binary_reader::EndDocument() { SAFE_ASSERT(!tagStack.size()); }

void binary_reader::StartElement(const std::string& name) {
  auto* tag = new XmlTag(name);
  if (tagStack.empty()) {
    // A second element at the top level replaces the whole earlier tree.
    delete tree_;
    tree_ = tag;
  } else {
    // The parent owns the tag from here; the stack merely borrows it.
    AppendXmlChild(tagStack.back(), tag);
  }
  tagStack.push_back(tag);
}

void binary_reader::EndElement() {
  if (!tagStack.empty()) tagStack.pop_back();
}

void binary_reader::Attribute(const std::string& name, const Common::UString& value) {
  SAFE_ASSERT(tagStack.size());
  if (tagStack.empty()) return;
  tagStack.back()->Attributes.emplace(name, value);  // keeps the first value
}

void binary_reader::Text(const Common::UString& text) {
  SAFE_ASSERT(tagStack.size());
  if (tagStack.empty()) return;
  SAFE_ASSERT(tagStack.back()->Text.size());
  if (tagStack.back()->Text.empty()) return;
  // Appending a child added an empty run, so the last run is the one after the newest child. The
  // text is replaced, not extended, so a run must arrive in a single call.
  tagStack.back()->Text.back() = text;
}
