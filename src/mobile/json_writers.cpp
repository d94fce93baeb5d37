/*
 * Turns a request body into resources and passes them to the archive layer. The single and list
 * writers give their resources to a Scheme function that stores them, and the same resources then
 * serve as the answer, so whatever that call changes in them shows in the page. The chunks writer
 * shares the helpers but only adds links.
 */
#include "mobile/json_writers.h"

#include <utility>

#include "archive/object_mapping.h"
#include "mobile/chunks.h"

namespace ArchiveServer::Handlers {

namespace {

using Http::Hypermedia::Resource;
using Http::Hypermedia::ResourcePage;

// One resource per element of an array body, in order, moved out of it.
void AddElements(Json::Value& body, ResourcePage& page) {
  if (!body.isArray()) return;
  page.resources.reserve(page.resources.size() + body.size());
  for (Json::Value& element : body) {
    Resource resource;
    resource.data = std::move(element);
    page.resources.push_back(std::move(resource));
  }
}

// Sets single itself, so callers clear the flag only on their other branch.
void AddWhole(Json::Value& body, ResourcePage& page) {
  Resource resource;
  resource.data = std::move(body);
  page.resources.push_back(std::move(resource));
  page.single = true;
}

class JsonWriterSingle final : public JsonWriter {
 public:
  void Write(const JsonWriteContext& context, ResourcePage& page) override {
    Resource resource;
    // The context is const, but body is a reference in it, so the value can still be moved from.
    resource.data = std::move(context.body);
    // Stores before touching the page: if this throws, the page is unchanged.
    Scheme::PutJson(*context.archiver, context.path, context.command, resource);
    page.resources.clear();
    page.resources.push_back(std::move(resource));
    page.single = true;
  }
};

class JsonWriterList final : public JsonWriter {
 public:
  void Write(const JsonWriteContext& context, ResourcePage& page) override {
    page.resources.clear();
    // Null goes in as one object without an id, which the store refuses; a scalar such as 5 adds
    // no element and is refused as an empty collection.
    if (context.body.isObject() || context.body.isNull()) {
      AddWhole(context.body, page);
    } else {
      page.single = false;
      AddElements(context.body, page);
    }
    Scheme::PutJsonCollection(*context.archiver, context.path, context.command, Scheme::GetEscapedResourceId,
                              page.resources);
  }
};

class JsonWriterChunks final : public JsonWriter {
 public:
  void Write(const JsonWriteContext& context, ResourcePage& page) override {
    page.resources.clear();
    // Null means an empty list here, not a single object as in the list writer.
    if (context.body.isArray() || context.body.isNull()) {
      page.single = false;
      AddElements(context.body, page);
    } else {
      AddWhole(context.body, page);
    }
    ApplyChunkBodyLinks(page.resources, context.item);
  }
};

}  // namespace

std::unique_ptr<JsonWriter> CreateJsonWriterSingle() { return std::make_unique<JsonWriterSingle>(); }
std::unique_ptr<JsonWriter> CreateJsonWriterList() { return std::make_unique<JsonWriterList>(); }
std::unique_ptr<JsonWriter> CreateJsonWriterChunks() { return std::make_unique<JsonWriterChunks>(); }

}  // namespace ArchiveServer::Handlers
