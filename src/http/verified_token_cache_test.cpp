#include "http/verified_token_cache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "http/bearer_token.h"
#include "http/request_utils.h"
#include "http/session_test_util.h"

namespace Http {
namespace {

using Testing::Claims;
using Testing::HmacKey;
using Testing::MakeToken;

constexpr std::int64_t kSecond = 1000;

// A clock the test moves by hand, starting at a whole second near now (the
// decoder checks times against the real clock).
class TestClock {
 public:
  TestClock() : base_(std::time(nullptr)), now_(Common::DateTime::FromTimeT(base_)) {}
  VerifiedTokenCache::Clock Get() {
    return [this] { return now_; };
  }
  void Set(std::int64_t milliseconds) { now_ = Common::DateTime::FromTimeT(base_) + milliseconds; }
  // Seconds since 1970 at `offset` seconds from the start, as a claim.
  std::string At(long offset) const { return std::to_string(static_cast<long>(base_) + offset); }

 private:
  const std::time_t base_;
  Common::DateTime now_;
};

std::uint32_t RefusalCode(const std::string& token, const Network::JWT::Key& key, VerifiedTokenCache& cache) {
  try {
    (void)VerifyBearerToken(token, key, cache);
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

TEST(VerifiedTokenCacheTest, ARememberedTokenGivesTheClaimsItVerifiedWith) {
  TestClock clock;
  VerifiedTokenCache cache(8, clock.Get());
  const Network::JWT::Key key = HmacKey("server-secret");
  const std::string token =
      MakeToken(Claims("u1", R"("exp":)" + clock.At(3600) + R"(,"scope":["consumer","x"],"name":"Ann","sid":"s1")"),
                "HS256", key);

  const std::unique_ptr<Network::JWT::Token> verified = VerifyBearerToken(token, key, cache);
  const std::unique_ptr<Network::JWT::Token> found = cache.Find(token, key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, u"u1");
  EXPECT_EQ(found->email, verified->email);
  EXPECT_EQ(found->tenantId, verified->tenantId);
  EXPECT_EQ(found->name, u"Ann");
  EXPECT_EQ(found->sid, u"s1");
  EXPECT_EQ(found->scope, verified->scope);
  EXPECT_EQ(found->exp.ToTimeT(), verified->exp.ToTimeT());
  EXPECT_EQ(GetAccountType(*VerifyBearerToken(token, key, cache)), GetAccountType(*verified));
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(VerifiedTokenCacheTest, ATokenIsFoundUntilItsExpiryOrFiveMinutesAndNeverBeforeItsStart) {
  const struct {
    const char* what;
    long exp;         // seconds from the start
    long nbf;         // seconds from the start; 0: no "nbf"
    std::int64_t at;  // when it is looked up, milliseconds from the start
    bool found;
  } cases[] = {
      {"before exp", 100, 0, 99 * kSecond + 999, true},
      {"at exp", 100, 0, 100 * kSecond, true},
      {"just after exp", 100, 0, 100 * kSecond + 1, false},
      {"far exp, within five minutes", 3600, 0, 300 * kSecond, true},
      {"far exp, after five minutes", 3600, 0, 300 * kSecond + 1, false},
      {"at nbf", 3600, -10, -10 * kSecond, true},
      {"clock set back before nbf", 3600, -10, -10 * kSecond - 1, false},
  };
  for (const auto& c : cases) {
    TestClock clock;
    VerifiedTokenCache cache(8, clock.Get());
    const Network::JWT::Key key = HmacKey("server-secret");
    std::string claims = R"("exp":)" + clock.At(c.exp);
    if (c.nbf) claims += R"(,"nbf":)" + clock.At(c.nbf);
    const std::string token = MakeToken(Claims("u1", claims), "HS256", key);
    ASSERT_EQ(RefusalCode(token, key, cache), 0u) << c.what;

    clock.Set(c.at);
    EXPECT_EQ(cache.Find(token, key) != nullptr, c.found) << c.what;
    // A token no longer found is forgotten.
    EXPECT_EQ(cache.Size(), c.found ? 1u : 0u) << c.what;
  }
}

// A token remembered while it was valid is verified again once it has
// expired, and refused as if it had never been seen.
TEST(VerifiedTokenCacheTest, AnExpiredRememberedTokenIsRefusedAsExpired) {
  TestClock clock;
  VerifiedTokenCache cache(8, clock.Get());
  const Network::JWT::Key key = HmacKey("server-secret");
  const std::string token = MakeToken(Claims("u1", R"("exp":)" + clock.At(-5)), "HS256", key);
  ASSERT_EQ(RefusalCode(token, key, cache), Network::JWT::kErrorExpired);

  clock.Set(-10 * kSecond);  // as when it was still valid
  std::unique_ptr<Network::JWT::Token> claims = std::make_unique<Network::JWT::Token>();
  claims->uid = u"u1";
  claims->exp = Common::DateTime::FromTimeT(std::time(nullptr) - 5);
  cache.Remember(token, key, *claims);
  ASSERT_TRUE(cache.Find(token, key));

  clock.Set(0);
  EXPECT_EQ(RefusalCode(token, key, cache), Network::JWT::kErrorExpired);
}

TEST(VerifiedTokenCacheTest, RefusedTokensAreNotRemembered) {
  TestClock clock;
  VerifiedTokenCache cache(8, clock.Get());
  const Network::JWT::Key key = HmacKey("server-secret");
  const std::string exp = R"("exp":)" + clock.At(3600);
  const struct {
    const char* what;
    std::string token;
    Network::JWT::Key key;
  } cases[] = {
      {"other key's signature", MakeToken(Claims("u1", exp), "HS256", HmacKey("other-secret")), key},
      {"unsigned", MakeToken(Claims("u1", exp), "none", nullptr), key},
      {"no key", MakeToken(Claims("u1", exp), "HS256", key), nullptr},
      {"no exp", MakeToken(Claims("u1", ""), "HS256", key), key},
      {"expired", MakeToken(Claims("u1", R"("exp":)" + clock.At(-5)), "HS256", key), key},
      {"not yet valid", MakeToken(Claims("u1", exp + R"(,"nbf":)" + clock.At(600)), "HS256", key), key},
      {"no uid", MakeToken(Claims("", exp), "HS256", key), key},
  };
  for (const auto& c : cases) {
    EXPECT_NE(RefusalCode(c.token, c.key, cache), 0u) << c.what;
    EXPECT_NE(RefusalCode(c.token, c.key, cache), 0u) << c.what << " (again)";
  }
  EXPECT_EQ(cache.Size(), 0u);
}

// Each case changes a remembered token a little; none of them is accepted.
TEST(VerifiedTokenCacheTest, ATamperedTokenIsRefusedWhileTheGenuineOneIsRemembered) {
  TestClock clock;
  VerifiedTokenCache cache(8, clock.Get());
  const Network::JWT::Key key = HmacKey("server-secret");
  const std::string genuine = MakeToken(Claims("u1", R"("exp":)" + clock.At(3600)), "HS256", key);
  ASSERT_EQ(RefusalCode(genuine, key, cache), 0u);
  const std::size_t lastDot = genuine.rfind('.');
  const std::string signature = genuine.substr(lastDot + 1);
  const std::string other = MakeToken(Claims("admin", R"("exp":)" + clock.At(3600)), "HS256", HmacKey("guess"));
  // A character inside the signature: the last one of a 32-byte signature
  // also carries two unused bits, which a flip may touch alone.
  std::string flipped = genuine;
  char& inside = flipped[lastDot + 1 + signature.size() / 2];
  inside = inside == 'A' ? 'B' : 'A';

  const struct {
    const char* what;
    std::string token;
  } cases[] = {
      {"a character of the signature", flipped},
      {"signature cut short", genuine.substr(0, genuine.size() - 2)},
      {"character added", genuine + "A"},
      {"other claims under the genuine signature", other.substr(0, other.rfind('.') + 1) + signature},
      {"signature dropped", genuine.substr(0, lastDot + 1)},
  };
  for (const auto& c : cases) {
    EXPECT_NE(RefusalCode(c.token, key, cache), 0u) << c.what;
  }
  EXPECT_EQ(RefusalCode(genuine, key, cache), 0u);
}

TEST(VerifiedTokenCacheTest, ATokenIsFoundOnlyWithTheKeyItVerifiedWith) {
  TestClock clock;
  VerifiedTokenCache cache(8, clock.Get());
  const Network::JWT::Key key = HmacKey("server-secret");
  const std::string token = MakeToken(Claims("u1", R"("exp":)" + clock.At(3600)), "HS256", key);
  ASSERT_EQ(RefusalCode(token, key, cache), 0u);

  EXPECT_EQ(RefusalCode(token, HmacKey("new-secret"), cache), Network::JWT::kErrorMalformed);
  EXPECT_EQ(RefusalCode(token, nullptr, cache), Network::JWT::kErrorInvalidKey);
  // Another key of the same bytes finds nothing either; it verifies the
  // token itself.
  const Network::JWT::Key same = HmacKey("server-secret");
  EXPECT_FALSE(cache.Find(token, same));
  EXPECT_EQ(RefusalCode(token, same, cache), 0u);
  EXPECT_TRUE(cache.Find(token, same));
}

TEST(VerifiedTokenCacheTest, TheOldestTokensGoOnceTheCacheIsFull) {
  TestClock clock;
  VerifiedTokenCache cache(3, clock.Get());
  const Network::JWT::Key key = HmacKey("server-secret");
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(MakeToken(Claims("u" + std::to_string(i), R"("exp":)" + clock.At(3600)), "HS256", key));
    ASSERT_EQ(RefusalCode(tokens.back(), key, cache), 0u);
    EXPECT_LE(cache.Size(), 3u);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.Find(tokens[i], key) != nullptr, i >= 2) << i;

  // A token too long to keep is verified each time and takes no place.
  const std::string name(VerifiedTokenCache::kMaxTokenBytes, 'n');
  const std::string huge =
      MakeToken(Claims("big", R"("exp":)" + clock.At(3600) + R"(,"name":")" + name + "\""), "HS256", key);
  ASSERT_EQ(RefusalCode(huge, key, cache), 0u);
  EXPECT_FALSE(cache.Find(huge, key));
  EXPECT_TRUE(cache.Find(tokens[2], key));
}

// Many threads verifying a few tokens through a cache smaller than them, so
// that entries come and go while others are read (for the sanitizers).
TEST(VerifiedTokenCacheTest, ConcurrentRequestsGetTheirOwnTokensClaims) {
  VerifiedTokenCache cache(2);
  const Network::JWT::Key key = HmacKey("server-secret");
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(MakeToken(Claims("u" + std::to_string(i), R"("exp":)" + Testing::UnixTime(3600)), "HS256", key));
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 100; ++round) {
        const std::size_t i = static_cast<std::size_t>(round + t) % tokens.size();
        const std::unique_ptr<Network::JWT::Token> claims = VerifyBearerToken(tokens[i], key, cache);
        if (claims->uid != Common::ConvertFromUtf8("u" + std::to_string(i))) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  EXPECT_LE(cache.Size(), 2u);
}

}  // namespace
}  // namespace Http
