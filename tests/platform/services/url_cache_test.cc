/*
 * Checks URLCache's storing, freshness, eviction and request-matching rules by calling it
 * directly, then the same cache behind HttpClient against the loopback update server from
 * HttpFixture. Direct tests build answers with Answer and clear the cache before each table row.
 * Client tests count requests on the server to tell a cached answer from a fetched one. The last
 * test swaps the process-wide cache with SetShared and reinstates the earlier one at its end.
 */
#include "platform/services/url_cache.h"

#include <gtest/gtest.h>

#include "tests/support/http_test_support.h"

namespace services::testing {
namespace {

using namespace std::chrono_literals;

// Cache-Control is added only when non-empty, so the "" row below stores an answer with no
// Cache-Control at all.
URLCache::Response Answer(std::string body, std::string cacheControl, int status = 200) {
  URLCache::Response response;
  response.statusCode = status;
  if (!cacheControl.empty())
    response.headers.emplace_back("Cache-Control", std::move(cacheControl));
  response.body = std::move(body);
  return response;
}

// Only a 200 with a positive, parseable max-age and neither no-store nor no-cache is kept;
// directive names match in any case ("MAX-AGE"), and a max-age with more digits than fit is
// refused.
TEST(URLCacheTest, StoresOnlyFreshCacheableAnswers) {
  struct Case {
    const char* cacheControl;
    int status;
    bool stored;
  };
  const Case cases[] = {
      {"max-age=60", 200, true},
      {"public, MAX-AGE=60", 200, true},
      {"max-age=60", 404, false},
      {"max-age=60", 206, false},
      {"max-age=0", 200, false},
      {"max-age=60, no-store", 200, false},
      {"no-cache, max-age=60", 200, false},
      {"max-age=abc", 200, false},
      {"max-age=99999999999999999999999", 200, false},
      {"", 200, false},
  };
  // 1 << 20 bytes of memory and 1 << 30 of disk; diskCapacity reports the disk figure as given.
  URLCache cache(1 << 20, 1 << 30);
  EXPECT_EQ(cache.diskCapacity(), 1u << 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cacheControl);
    // Clearing per row keeps an answer stored by one row from making the next row's lookup pass.
    cache.removeAllCachedResponses();
    cache.storeResponse("http://127.0.0.1/a", Answer("body", c.cacheControl, c.status));
    EXPECT_EQ(cache.cachedResponse("http://127.0.0.1/a").has_value(), c.stored);
  }
}

TEST(URLCacheTest, ServedWhileFreshOnly) {
  // The fake clock steps time exactly: at 59s the 60-second answer is served, one more second
  // makes it stale, so an answer expires when its age reaches max-age.
  foundation::ScopedFakeClock clock;
  URLCache cache(1 << 20, 0);
  cache.storeResponse("u", Answer("body", "max-age=60"));
  clock.advance(59s);
  ASSERT_TRUE(cache.cachedResponse("u").has_value());
  EXPECT_EQ(cache.cachedResponse("u")->body, "body");
  clock.advance(1s);
  EXPECT_FALSE(cache.cachedResponse("u").has_value());
}

TEST(URLCacheTest, OldestGoFirstBeyondEitherCapacity) {
  // By bytes: each answer costs its URL and body.
  URLCache small(250, 0);
  // With URL plus body as the cost, each answer is 1 + 100 = 101 bytes; the third brings the total
  // to 303 > 250, so "1", the oldest, goes and 202 remain.
  for (const char* url : {"1", "2", "3"})
    small.storeResponse(url, Answer(std::string(100, 'x'), "max-age=60"));
  EXPECT_FALSE(small.cachedResponse("1").has_value());
  EXPECT_TRUE(small.cachedResponse("2").has_value());
  EXPECT_TRUE(small.cachedResponse("3").has_value());
  EXPECT_LE(small.currentMemoryUsage(), 250u);
  // Storing again makes an answer the newest.
  small.storeResponse("2", Answer(std::string(100, 'y'), "max-age=60"));
  // After "2" is stored again the order is "3", "2"; adding "4" goes back over 250 and evicts "3",
  // now the oldest.
  small.storeResponse("4", Answer(std::string(100, 'z'), "max-age=60"));
  EXPECT_FALSE(small.cachedResponse("3").has_value());
  EXPECT_EQ(small.cachedResponse("2")->body, std::string(100, 'y'));
  // Larger than the whole capacity: not stored, nothing evicted for it.
  small.storeResponse("huge", Answer(std::string(300, 'h'), "max-age=60"));
  EXPECT_FALSE(small.cachedResponse("huge").has_value());
  // Only "2" and "4" remain: the 300-byte answer was refused without evicting anything.
  EXPECT_EQ(small.count(), 2u);

  // By count.
  URLCache many(1 << 20, 0);
  // The loop runs kMaxEntries + 1 times, one past the limit, so only the first entry, "u0", is
  // evicted.
  for (size_t i = 0; i <= URLCache::kMaxEntries; ++i)
    many.storeResponse(std::string("u").append(std::to_string(i)), Answer("b", "max-age=60"));
  EXPECT_EQ(many.count(), URLCache::kMaxEntries);
  EXPECT_FALSE(many.cachedResponse("u0").has_value());
  EXPECT_TRUE(many.cachedResponse("u1").has_value());
}

// One cache, many callers: answers to requests with credentials stay
// private unless marked public, and "Vary" keeps answers to their request.
TEST(URLCacheTest, KeepsAnswersToTheRequestsTheyFit) {
  const HttpHeaders none, alice = {{"Authorization", "Bearer alice"}},
                    bob = {{"authorization", "Bearer bob"}}, cookie = {{"Cookie", "s=alice"}};
  auto withVary = [](URLCache::Response r, const char* vary) {
    r.headers.emplace_back("Vary", vary);
    return r;
  };
  struct Case {
    const char* name;
    HttpHeaders stored;
    URLCache::Response answer;
    HttpHeaders asked;
    bool served;
  };
  // The third argument of storeResponse is the headers of the request the answer came from. An
  // answer to a request with Authorization or Cookie is not served again, even to the same caller,
  // unless public; an anonymous answer is not served to a request with credentials; Vary: * is
  // never served.
  const Case cases[] = {
      {"private answer to Alice, Bob asks", alice, Answer("a", "private, max-age=600"), bob, false},
      {"Alice's answer, Alice asks again", alice, Answer("a", "max-age=600"), alice, false},
      {"cookie answer, nobody's asks", cookie, Answer("a", "max-age=600"), none, false},
      {"public answer to Alice, Bob asks", alice, Answer("a", "public, max-age=600"), bob, true},
      {"anonymous answer, Bob asks", none, Answer("a", "max-age=600"), bob, false},
      {"anonymous answer, anonymous asks", none, Answer("a", "max-age=600"), none, true},
      {"Vary: *", none, withVary(Answer("a", "max-age=600"), "*"), none, false},
      {"Vary matches", {{"Accept-Language", "fr"}},
       withVary(Answer("a", "max-age=600"), "Accept-Language"), {{"accept-language", "fr"}}, true},
      {"Vary differs", {{"Accept-Language", "fr"}},
       withVary(Answer("a", "max-age=600"), "Accept-Language"), {{"Accept-Language", "de"}}, false},
      {"Vary names an absent field", none, withVary(Answer("a", "max-age=600"), "X-A, X-B"),
       {{"X-B", "1"}}, false},
  };
  URLCache cache(1 << 20, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache.removeAllCachedResponses();
    cache.storeResponse("u", c.answer, c.stored);
    // With Vary, each named field must match between stored and asking request, field names in any
    // case; a field present on one side only counts as different.
    EXPECT_EQ(cache.cachedResponse("u", c.asked).has_value(), c.served);
  }
}

class URLCacheClientTest : public HttpFixture {};

// Through the client: Bob's request with his token never gets Alice's
// private answer, and reaches the server.
TEST_F(URLCacheClientTest, TwoTokensGetTheirOwnAnswers) {
  root_.write("me.json", "{}");
  // Both requests reaching the server and count() staying 0 show this private answer is not kept.
  server_->setHeader("/me.json", "Cache-Control", "private, max-age=600");
  HttpClient::Config config = clientConfig();
  config.cache = std::make_shared<URLCache>(4 << 20, 0);
  HttpClient client(config);
  ASSERT_TRUE(fetch(client, url("/me.json"), {{"Authorization", "Bearer alice"}}).success);
  ASSERT_TRUE(fetch(client, url("/me.json"), {{"Authorization", "Bearer bob"}}).success);
  EXPECT_EQ(server_->requestCount("/me.json"), 2);
  EXPECT_EQ(config.cache->count(), 0u);
}

TEST_F(URLCacheClientTest, AnswersFromMemoryUnlessBypassedOrCleared) {
  root_.write("cached.json", "{}");
  server_->setHeader("/cached.json", "Cache-Control", "max-age=600");
  auto cache = std::make_shared<URLCache>(4 << 20, 100 << 20);
  // Kept so the shared cache can be put back at the end and not carry into other tests.
  std::shared_ptr<URLCache> previous = URLCache::Shared();
  URLCache::SetShared(cache);

  HttpClient::Config config = clientConfig();
  config.cache = nullptr;  // the shared cache
  HttpClient client(config);
  // Differs from config only in policy, so both clients use the shared cache.
  HttpClient::Config bypassing = config;
  bypassing.cachePolicy = CachePolicy::kReloadIgnoringLocalCacheData;
  HttpClient reloading(bypassing);
  const std::string address = url("/cached.json");

  Outcome first = fetch(client, address);
  ASSERT_TRUE(first.success) << first.error.message;
  Outcome second = fetch(client, address);
  ASSERT_TRUE(second.success);
  // A cached answer is still delivered on the test's completion queue, with status, body and
  // headers.
  EXPECT_TRUE(second.onCompletionQueue);
  EXPECT_EQ(second.body, "{}");
  EXPECT_EQ(second.statusCode, 200);
  // Header lookup ignores case: "etag" on the cached answer finds the ETag the server sent.
  EXPECT_EQ(second.op->header("etag"), first.op->header("ETag"));
  // One server request for two fetches: the second came from memory.
  EXPECT_EQ(server_->requestCount("/cached.json"), 1);

  EXPECT_TRUE(fetch(reloading, address).success);
  EXPECT_EQ(server_->requestCount("/cached.json"), 2);

  // Clearing the shared cache sends the plain client back to the server for the third request.
  URLCache::Shared()->removeAllCachedResponses();
  EXPECT_TRUE(fetch(client, address).success);
  EXPECT_EQ(server_->requestCount("/cached.json"), 3);
  URLCache::SetShared(previous);
}

}  // namespace
}  // namespace services::testing
