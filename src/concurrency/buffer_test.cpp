/*
 * Checks that regions alias their target instead of copying it, that a copy hands back the
 * unfilled remainder, and that broken bounds end in assertion errors. Buffers are filled from
 * literals and read back as strings. Calls expected to fail go through a helper that returns the
 * error's expression text, so each test pins the exact check that fired.
 */
#include "concurrency/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "common/disposable.h"

namespace AppBackup {
namespace {

// The size comes from strlen, so the terminating zero is not stored. An empty text skips memcpy,
// because a buffer of size 0 may have null data.
std::unique_ptr<Buffer> Filled(const char* text) {
  auto buffer = CreateUninitializedBuffer(std::strlen(text));
  if (buffer->GetDataSize()) std::memcpy(buffer->GetData(), text, buffer->GetDataSize());
  return buffer;
}

std::string Text(Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
}

// Gives "no error" when the action returns normally, so a missing throw shows up as a text
// mismatch. An exception of another type passes through and fails the test.
std::string ExpressionOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorAssertion);
    return error.GetTextField("Expression");
  }
  return "no error";
}

TEST(BufferTest, RegionsShareTheTargetAndCheckTheirBounds) {
  BufferHolder holder(Filled("abcdef"));
  Buffer* target = holder.Get();
  // This first region turns the holder's ownership into a shared one. The buffer object itself
  // stays where it is, so the `target` pointer taken before remains comparable.
  auto tail = CreateBufferTail(holder, 2);
  EXPECT_EQ(Text(*tail), "cdef");
  EXPECT_EQ(tail->GetData(), target->GetData() + 2);  // no copy
  EXPECT_EQ(Text(*CreateBufferHead(holder, 3)), "abc");
  EXPECT_EQ(Text(*CreateWholeBufferRegion(holder)), "abcdef");
  // A start equal to the size is still legal: 6 <= 6 gives an empty region with null data, while 7
  // below fails.
  auto end = CreateBufferTail(holder, 6);
  EXPECT_EQ(end->GetDataSize(), 0u);
  EXPECT_EQ(end->GetData(), nullptr);
  EXPECT_EQ(ExpressionOf([&] { CreateBufferTail(holder, 7); }), "StartPosition <= BufferDelegate::GetDataSize()");
  EXPECT_EQ(ExpressionOf([&] { CreateBufferHead(holder, 7); }),
            "Size <= (BufferDelegate::GetDataSize() - StartPosition)");
  tail.reset();
  EXPECT_EQ(holder.Get(), target);  // still alive in the holder
  EXPECT_EQ(Text(*holder.Get()), "abcdef");
}

TEST(BufferTest, CopyBufferToReturnsTheUnfilledRest) {
  std::shared_ptr<Buffer> destination = CreateUninitializedBuffer(6);
  auto empty = std::make_shared<EmptyBuffer>();
  std::shared_ptr<Buffer> rest = CopyBufferTo(destination, *empty);
  EXPECT_EQ(rest->GetDataSize(), 6u);
  EXPECT_EQ(rest->GetData(), destination->GetData());
  auto first = Filled("abcd");
  // Replacing `rest` with a region over itself works because the new region shares ownership of
  // the old one. Of the 6 bytes 4 are now used, leaving 2 at offset 4.
  rest = CopyBufferTo(rest, *first);
  EXPECT_EQ(rest->GetDataSize(), 2u);
  EXPECT_EQ(rest->GetData(), destination->GetData() + 4);
  auto second = Filled("ef");
  rest = CopyBufferTo(rest, *second);
  EXPECT_EQ(rest->GetDataSize(), 0u);
  EXPECT_NE(dynamic_cast<EmptyBuffer*>(rest.get()), nullptr);
  EXPECT_EQ(Text(*destination), "abcdef");
  // `rest` is an empty buffer by now, so the check compares 0 >= 2 and fails.
  EXPECT_EQ(ExpressionOf([&] { CopyBufferTo(rest, *second); }), "destination->GetDataSize() >= source->GetDataSize()");
}

TEST(BufferTest, RestAndSizesAndEmptyOnes) {
  std::shared_ptr<Buffer> buffer = Filled("xyz");
  EXPECT_EQ(Text(*GetBufferRest(buffer, 1)), "yz");
  EXPECT_NE(dynamic_cast<EmptyBuffer*>(GetBufferRest(buffer, 3).get()), nullptr);
  EXPECT_EQ(CreateUninitializedBuffer(0)->GetDataSize(), 0u);
  std::vector<std::shared_ptr<Buffer>> pieces{buffer, Filled("ab"), std::make_shared<EmptyBuffer>()};
  // 3 + 2 + 0 bytes; the type of the start value keeps the sum in 64 bits.
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::uint64_t{0}, AccumulateBufferSize), 5u);
  EXPECT_EQ(CreateDirectMemoryAllocator()->Allocate(9)->GetDataSize(), 9u);
  BufferHolder nothing;
  BufferDelegate delegate(nothing);
  EXPECT_EQ(delegate.GetDataSize(), 0u);
  EXPECT_EQ(delegate.GetData(), nullptr);
  EXPECT_EQ(ExpressionOf([&] { CreateWholeBufferRegion(nothing); }), "holder.Get()");
}

}  // namespace
}  // namespace AppBackup
