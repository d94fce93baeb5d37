/*
 * Checks what the facade hands to its factory, without making a location. RecordingFactory keeps
 * the arguments of each call in order, so the first test can compare paths, schemes and provider,
 * and the second can show that a refused name never reached the factory. NoProvider only serves as
 * an object whose identity can be compared.
 */
#include "archive/location_factory_facade.h"

#include <gtest/gtest.h>

#include <vector>

#include "archive/archive_errors.h"
#include "archive/archive_session_test_util.h"
#include "common/utf8.h"

namespace ArchiveServer {
namespace {

// Records what the facade asks for; makes no location.
class RecordingFactory final : public ArchiveLocationFactory {
 public:
  struct Call {
    Common::UString path;
    std::shared_ptr<ArchiveScheme> scheme;
    std::shared_ptr<AccessDataProvider> provider;
  };
  std::shared_ptr<ArchiveLocation> CreateLocalLocation(const Common::UString& path,
                                                       std::shared_ptr<ArchiveScheme> scheme,
                                                       std::shared_ptr<Tracer>) override {
    // A local call has no provider, so the null in the record sets it apart from an online one.
    calls.push_back({path, std::move(scheme), nullptr});
    return nullptr;
  }
  std::shared_ptr<ArchiveLocation> CreateOnlineLocation(const Common::UString& path,
                                                        std::shared_ptr<ArchiveScheme> scheme, std::shared_ptr<Tracer>,
                                                        std::shared_ptr<AccessDataProvider> provider) override {
    calls.push_back({path, std::move(scheme), std::move(provider)});
    return nullptr;
  }
  std::vector<Call> calls;
};

class NoProvider final : public AccessDataProvider {
 public:
  std::shared_ptr<Backup::Online::TevlarAccessData> GetAccessData(const std::shared_ptr<Tracer>&) override {
    return nullptr;
  }
  std::shared_ptr<Backup::Online::TevlarAccessData> Refresh(const std::shared_ptr<Tracer>&) override { return nullptr; }
};

TEST(LocationFactoryFacadeTest, LocationsUseTheVersionTwoSchemeAndTheirPaths) {
  const ArchiveSchemeMap schemes = {{1, Testing::SessionTest::MakeScheme(1)},
                                    {2, Testing::SessionTest::MakeScheme(2)},
                                    {3, Testing::SessionTest::MakeScheme(3)}};
  auto factory = std::make_shared<RecordingFactory>();
  std::shared_ptr<Tracer> tracer = CreateArchiveTracer("facade");
  auto provider = std::make_shared<NoProvider>();

  LocationFactoryFacade(factory, schemes, u"/srv/archives").CreateLocalLocation(u"alice", tracer);
  // An empty root still gets its slash, so the name lands at "/bob".
  LocationFactoryFacade(factory, schemes, u"").CreateLocalLocation(u"bob", tracer);
  LocationFactoryFacade(factory, schemes, u"/srv/archives").CreateOnlineLocation(provider, tracer);
  // This map holds version 3 only: the facade must not fall back to another version.
  LocationFactoryFacade(factory, ArchiveSchemeMap{{3, schemes.at(3)}}, u"/r").CreateLocalLocation(u"c", tracer);

  // The lines below index the calls up to 3, so a wrong count has to end the test here.
  ASSERT_EQ(factory->calls.size(), 4u);
  EXPECT_EQ(factory->calls[0].path, u"/srv/archives/alice");
  EXPECT_EQ(factory->calls[1].path, u"/bob");
  EXPECT_EQ(factory->calls[2].path, u"/mobileV3");
  EXPECT_EQ(factory->calls[2].provider, provider);
  // Compares pointers: each location must get the very scheme object of the map, not an equal one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(factory->calls[i].scheme, schemes.at(2)) << i;
  EXPECT_EQ(factory->calls[3].scheme, nullptr);  // no version 2
}

// A login name names a folder below the root: it must be one path component.
TEST(LocationFactoryFacadeTest, NamesThatLeaveTheRootAreRefusedBeforeAnyFolderIsMade) {
  auto factory = std::make_shared<RecordingFactory>();
  // The scheme map can stay empty, because the name is checked before the scheme is looked up.
  LocationFactoryFacade facade(factory, {}, u"/srv/archives");
  for (const Common::UString name : {u"", u".", u"..", u"a/b", u"../etc", u"a\\b", u"a\nb"}) {
    try {
      facade.CreateLocalLocation(name, CreateArchiveTracer("facade"));
      // Reached only when nothing was thrown. It records the failure and lets the loop go on to
      // the other names.
      ADD_FAILURE() << "accepted " << Common::ConvertToUtf8(name);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorInvalidData) << Common::ConvertToUtf8(name);
    }
  }
  EXPECT_TRUE(factory->calls.empty());
}

}  // namespace
}  // namespace ArchiveServer
