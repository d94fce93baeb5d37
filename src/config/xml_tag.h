// The XML element tree and the callback receiver that builds it.
//
// An XmlTag is one element: its name, attributes (ordered byte-wise by name),
// child elements and the character data around them. Text always holds one
// run more than Children: Text[0] before the first child, Text[i] between
// Children[i-1] and Children[i], the last run after the last child. A tag owns
// its children; deleting a tag deletes its whole subtree (DestroyXmlTag does
// the same without deleting the tag itself). A tree is not safe for
// concurrent modification.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ustring.h"

struct XmlTag {
  explicit XmlTag(std::string name = std::string()) : Name(std::move(name)), Text(1) {}
  XmlTag(const XmlTag&) = delete;
  XmlTag& operator=(const XmlTag&) = delete;
  ~XmlTag();

  std::string Name;
  std::map<std::string, Common::UString> Attributes;
  std::vector<XmlTag*> Children;
  std::vector<Common::UString> Text;
  XmlTag* Parent = nullptr;
};

// Deletes a whole tree; the owner of a root held in a std::unique_ptr.
using XmlTagPtr = std::unique_ptr<XmlTag>;

// Releases everything the tag owns (children with their subtrees, texts,
// attributes, name); the tag itself stays for the caller to delete.
void DestroyXmlTag(XmlTag* tag);

// A deep copy of the tag and its subtree, without a parent.
XmlTagPtr CloneXmlTag(const XmlTag* tag);

// The first child named exactly `name`, or null.
XmlTag* FindXmlChild(const XmlTag* tag, const char* name);

// A copy of the attribute's value, or of `fallback` when it is absent.
Common::UString GetXmlAttribute(const XmlTag* tag, const char* name, const Common::UString& fallback);

// Replaces or adds the attribute.
void SetXmlAttribute(XmlTag* tag, const char* name, const Common::UString& value);

// Inserts `child` (taken over) before the run at `position` of the parent's
// Text; position == Text.size() appends it after the last run. The child gets
// an empty run after it.
void InsertXmlChild(XmlTag* parent, std::size_t position, XmlTag* child);
// InsertXmlChild at the end of Text.
void AppendXmlChild(XmlTag* parent, XmlTag* child);

// Takes `child` out of the parent's children and joins the runs around it
// (one space where both sides had one). False when it is not a child. The
// child is neither deleted nor detached: the caller deletes it.
bool RemoveXmlChild(XmlTag* parent, XmlTag* child);

// A receiver of a document as a sequence of calls; every call does nothing
// by default.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void StartDocument() {}
  virtual void EndDocument() {}
  virtual void StartElement(const std::string& name) { (void)name; }
  virtual void EndElement() {}
  virtual void Attribute(const std::string& name, const Common::UString& value) {
    (void)name;
    (void)value;
  }
  virtual void Text(const Common::UString& text) { (void)text; }
  virtual void RawText(const std::string& text) { (void)text; }
};

// Builds the delivered document into the caller's tree pointer: the first
// element replaces (and deletes) what the pointer held. Of two attributes of
// one name the first stays; a text replaces the last run of the open element.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(XmlTag*& tree) : tree_(tree) {}

  void StartDocument() override;
  void EndDocument() override;
  void StartElement(const std::string& name) override;
  void EndElement() override;
  void Attribute(const std::string& name, const Common::UString& value) override;
  void Text(const Common::UString& text) override;

 private:
  XmlTag*& tree_;
  std::vector<XmlTag*> tagStack;
};
