/*
 * Tests the user search worker at three levels: its static text helpers and filter check called
 * directly, the worker fed messages with its replies caught from the notification centre, and the
 * manager reached through a bridge as a script would call it. Replies registers for the results
 * notification and hands over what it has gathered; a search posts its reply before returning, so
 * a test can call the worker and take the reply straight after. UserSearchManagerTest waits on the
 * ScriptDriver's records instead. ReferenceSearch restates the search rules plainly, and a seeded
 * random test checks the worker against it.
 */
#include "app/search/user_search_worker.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "app/search/dictionary_merge.h"
#include "app/search/user_search_worker_manager.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "platform/foundation/notification_center.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/gcc_restrict.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using corvane::testing::PlatformLogCapture;
using foundation::MakeArray;
using foundation::MakeDictionary;
using foundation::NotificationCenter;

constexpr foundation::Duration kWorkerLimit = 10s;

// A parse failure is reported with the offending text and a null Value comes back, so the test
// goes on and fails at its own checks.
Value Json(const char* text) {
  std::optional<Value> value = Value::ParseJson(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(Value());
}

// Collects the worker's replies (posted on the calling thread).
class Replies {
 public:
  Replies() {
    // The observer is keyed by this object and removed in the destructor, so no callback reaches a
    // destroyed Replies; the mutex guards the list against a post from another thread.
    NotificationCenter::Default().addObserver(this, kReturnResultsNotification,
                                              [this](const foundation::Notification& n) {
                                                std::lock_guard<std::mutex> lock(mutex_);
                                                replies_.push_back(n.object);
                                              });
  }
  ~Replies() { NotificationCenter::Default().removeObserver(this); }
  std::vector<Value> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each Take empties the list, so the next one sees only replies posted since.
    return std::exchange(replies_, {});
  }
  std::set<std::string> TakeUuids() {
    std::set<std::string> uuids;
    for (const Value& reply : Take()) uuids.insert(*reply["uuid"].string());
    return uuids;
  }

 private:
  std::mutex mutex_;
  std::vector<Value> replies_;
};

class UserSearchWorkerTest : public ::testing::Test {
 protected:
  void Users(const char* json) { worker_.onmessage(MakeDictionary({{"type", "UPDATE_USERS"}, {"payload", Json(json)}})); }
  // The results of one search, as "comparator:score" strings.
  std::vector<std::string> Search(const char* payloadJson) {
    // Drains stale replies first, so the single reply checked below belongs to this search.
    replies_.Take();
    worker_.searchUsers("q", Json(payloadJson));
    std::vector<Value> replies = replies_.Take();
    EXPECT_EQ(replies.size(), 1u);
    std::vector<std::string> out;
    if (replies.empty()) return out;
    for (const Value& r : *replies[0]["payload"]["results"].array()) {
      char score[32];
      // %g prints 10.0 as "10" and 0.5 as "0.5", giving expectations such as "Alice:10".
      snprintf(score, sizeof(score), "%g", *r["score"].toDouble());
      out.push_back(*r["comparator"].string() + ":" + score);
    }
    return out;
  }

  // Declared before worker_, so the observer is in place before the worker is built and is removed
  // only after the worker is destroyed.
  Replies replies_;
  CVNUserSearchWorker worker_;
};

// A shorter query must appear in the text in order, case-insensitively; an equal-length one must
// equal it; a longer one fails; an empty one matches. "aa" against "ab" finds the first a at 0 and
// no a after it, while against "aba" the second a is found at 2. Dots and parentheses are plain
// characters.
TEST(UserSearchTextTest, FuzzyTest) {
  const struct {
    const char* query;
    const char* text;
    bool match;
  } cases[] = {
      {"ac", "abc", true},   // the last letter may be the text's last
      {"ca", "abc", false},  // order matters
      {"bc", "abc", true},   {"", "abc", true},       {"abcd", "abc", false},
      {"ABC", "abc", true},  {"abd", "abc", false},   // equal lengths must be equal
      {"aa", "ab", false},   {"aa", "aba", true},     {"\xC3\x89m", "\xC3\xA9mile", true},
      {"a.c", "abc", false}, {"(", "a(b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CVNUserSearchWorker::fuzzySearch(c.query, c.text), c.match) << c.query << " / " << c.text;
  }
}

TEST(UserSearchTextTest, ScoreAndMerge) {
  // The base is multiplied by the booster unless the booster is 0: 5 times 2 is 10, 1 times 0.5 is
  // 0.5, and 10 with 0 stays 10.
  EXPECT_EQ(CVNUserSearchWorker::calculateScore(10, 0), 10);
  EXPECT_EQ(CVNUserSearchWorker::calculateScore(5, 2), 10);
  EXPECT_EQ(CVNUserSearchWorker::calculateScore(1, 0.5f), 0.5f);

  Value incoming = Json(R"({"b": {"y": 2, "z": null}, "c": 3, "a": null})");
  Value target = Json(R"({"a": 1, "b": {"x": 1, "y": 1, "z": 1}, "d": 4})");
  // Incoming keys win, nested dictionaries merge key by key, an incoming null overwrites, and new
  // keys follow the target's own key order.
  Value merged = mergedInto(incoming, target);
  EXPECT_EQ(merged.toJsonText(), Json(R"({"a": null, "b": {"x": 1, "y": 2, "z": null}, "d": 4, "c": 3})").toJsonText());
  EXPECT_EQ(merged.dictionary()->keys(), (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_EQ(target["a"].toInt64(), 1);  // the target is not changed
  // With a null or empty target, or an empty incoming, the other side comes back identical rather
  // than merely equal.
  EXPECT_TRUE(mergedInto(incoming, Value()).identical(incoming));
  EXPECT_TRUE(mergedInto(incoming, Value::NewDictionary()).identical(incoming));
  EXPECT_TRUE(mergedInto(Value::NewDictionary(), target).identical(target));
}

TEST_F(UserSearchWorkerTest, Scores) {
  Users(R"([{"id": "1", "username": "Alice"}, {"id": "2", "username": "Malice"},
            {"id": "3", "username": "xalxixcxe"}, {"id": "4", "username": "Bob"}])");
  // "aLIce" is a case-insensitive prefix of Alice for 10, inside Malice for 5, and only an
  // in-order subsequence of xalxixcxe for 1; Bob does not match. With boosters, Malice's 5 times 3
  // is 15 and moves ahead of Alice.
  EXPECT_EQ(Search(R"({"query": "aLIce", "filters": null, "limit": 10})"),
            (std::vector<std::string>{"Alice:10", "Malice:5", "xalxixcxe:1"}));
  // Boosters multiply; 0, a missing one or a wrong kind leaves the score.
  EXPECT_EQ(Search(R"({"query": "alice", "filters": null, "limit": 10,
                       "boosters": {"2": 3, "3": 0, "1": "x"}})"),
            (std::vector<std::string>{"Malice:15", "Alice:10", "xalxixcxe:1"}));
  // A limit of 2 keeps the two best of the three.
  EXPECT_EQ(Search(R"({"query": "alice", "filters": null, "limit": 2})"),
            (std::vector<std::string>{"Alice:10", "Malice:5"}));
  // A missing limit counts as zero, so nothing is returned.
  EXPECT_EQ(Search(R"({"query": "alice", "filters": null})"), std::vector<std::string>{});
  EXPECT_EQ(Search(R"({"query": "", "filters": null, "limit": 10})"), std::vector<std::string>{});
  // A query that is not text finds nothing.
  EXPECT_EQ(Search(R"({"query": 5, "filters": null, "limit": 10})"), std::vector<std::string>{});
  // The id is searched text too.
  EXPECT_EQ(Search(R"({"query": "4", "filters": null, "limit": 10})"), std::vector<std::string>{"4:10"});
}

TEST_F(UserSearchWorkerTest, BestCandidatePerUserAndTies) {
  // Nickname prefix beats username containment; the first of equal
  // candidates stays; ties sort by comparator, case-insensitively.
  Users(R"([{"id": "1", "username": "xalice", "x1": "Alice"},
            {"id": "2", "username": "alice2", "x1": "ALICE1"},
            {"id": "3", "username": "Alicea", "isBot": true, "isFriend": false},
            {"id": "4", "username": "zed", "x1": null, "x2": 7}])");
  // User 1's username only contains "alice" for 5, so the nickname prefix, 10, is the best
  // candidate; user 2's username and nickname both score 10, and the username is kept; user 3's
  // isBot and isFriend are not searched. The three ties at 10 order by folded text: alice, alice2,
  // alicea.
  EXPECT_EQ(Search(R"({"query": "alice", "filters": null, "limit": 10})"),
            (std::vector<std::string>{"Alice:10", "alice2:10", "Alicea:10"}));
  worker_.searchUsers("q", Json(R"({"query": "7", "filters": null, "limit": 10})"));
  EXPECT_EQ((*replies_.Take()[0]["payload"]["results"].array()).size(), 0u);  // numbers are not text
  // A result names the user.
  worker_.searchUsers("q", Json(R"({"query": "xal", "filters": null, "limit": 10})"));
  // The score comes back as a double, and the row carries the user's id and username beside the
  // matched text.
  Value result = replies_.Take()[0]["payload"]["results"][size_t{0}];
  EXPECT_EQ(result, MakeDictionary({{"comparator", "xalice"}, {"score", 10.0}, {"id", "1"}, {"username", "xalice"}}));
}

TEST_F(UserSearchWorkerTest, LiteralAndCaseFolded) {
  Users(R"([{"id": "1", "username": "a.c"}, {"id": "2", "username": "abxc"},
            {"id": "3", "username": "(smile"}, {"id": "4", "username": "\u00c9mile"},
            {"id": "5", "username": "[a-z]*"}])");
  // "a.c" matches only the literal text; as a fuzzy query against abxc its dot is never found
  // after the a.
  EXPECT_EQ(Search(R"({"query": "a.c", "filters": null, "limit": 10})"), std::vector<std::string>{"a.c:10"});
  EXPECT_EQ(Search(R"({"query": "(", "filters": null, "limit": 10})"), std::vector<std::string>{"(smile:10"});
  EXPECT_EQ(Search(R"({"query": "[a-z]", "filters": null, "limit": 10})"), std::vector<std::string>{"[a-z]*:10"});
  // Case folding makes the lower-case accented query a prefix of the capitalised username, worth
  // 10; the second query is only an in-order subsequence, worth 1.
  EXPECT_EQ(Search(R"({"query": "\u00e9MI", "filters": null, "limit": 10})"),
            std::vector<std::string>{"\xC3\x89mile:10"});
  EXPECT_EQ(Search(R"({"query": "\u00e9le", "filters": null, "limit": 10})"),
            std::vector<std::string>{"\xC3\x89mile:1"});
}

// The cases follow the order of the checks: blacklist, whitelist, null filters, the friends test,
// then the guild test. Absent filters differ from null ones: with no guild to check they reject,
// unless the user is whitelisted.
TEST(UserSearchFilterTest, RulesInOrder) {
  CVNUserSearchWorker worker;
  const Value user = Json(R"({"id": "u", "isFriend": false, "g": null, "e": "", "n": "Nick", "k": 3})");
  const Value stranger = Json(R"({"id": "u"})");
  const Value ids = Json(R"(["u"])");
  const Value null;
  const struct {
    const char* name;
    const char* filters;  // nullptr: no "filters" entry
    const Value& blacklist;
    const Value& whitelist;
    const Value& user;
    bool valid;
  } cases[] = {
      {"blacklist first", "null", ids, ids, user, false},
      {"whitelist over failing filters", R"({"guild": "x"})", null, ids, user, true},
      {"whitelist over absent filters", nullptr, null, ids, stranger, true},
      {"null filters", "null", null, null, stranger, true},
      {"absent filters", nullptr, null, null, user, false},
      {"friends: isFriend present, whatever its value", R"({"friends": true})", null, null, user, true},
      {"friends: no isFriend", R"({"friends": true})", null, null, stranger, false},
      {"not asking for friends", R"({"friends": false})", null, null, user, false},
      {"guild: member without nickname", R"({"guild": "g"})", null, null, user, true},
      {"guild: empty nickname", R"({"guild": "e"})", null, null, user, false},
      {"guild: nickname", R"({"guild": "n"})", null, null, user, true},
      {"guild: not a member", R"({"guild": "z"})", null, null, user, false},
      {"guild: not text", R"({"guild": "k"})", null, null, user, false},
      {"filters of another kind", "5", null, null, user, false},
  };
  // For the guild test, a guild key holding null or a non-empty string passes; an empty string, a
  // missing key or a number fails, and filters that are not a dictionary fail.
  for (const auto& c : cases) {
    // Absent filters reach isValid as nullptr and a JSON null as a pointer to a null Value, and
    // the two are judged differently.
    Value filters = c.filters ? Json(c.filters) : Value();
    EXPECT_EQ(worker.isValid("u", c.user, c.filters ? &filters : nullptr, c.blacklist, c.whitelist), c.valid)
        << c.name;
  }
}

// The expected reruns: a batch with a user whose isFriend is not true reruns the null, absent and
// friends:false queries; isFriend true reruns the friends queries instead; a g1 key adds the guild
// query. The null query runs again for every batch.
TEST_F(UserSearchWorkerTest, UpdatesRerunTheQueriesTheyCanAffect) {
  const std::pair<const char*, const char*> queries[] = {
      {"null", R"({"query": "a", "filters": null})"},
      {"absent", R"({"query": "a"})"},
      {"friends", R"({"query": "a", "filters": {"friends": true}})"},
      {"strangers", R"({"query": "a", "filters": {"friends": false}})"},
      {"guild", R"({"query": "a", "filters": {"friends": true, "guild": "g1"}})"},
  };
  for (const auto& [uuid, payload] : queries) worker_.setNewQuery(uuid, Json(payload));
  EXPECT_EQ(replies_.Take().size(), 5u);  // each searched when set

  const struct {
    const char* batch;
    std::set<std::string> rerun;
  } cases[] = {
      {R"([{"id": "1", "username": "a"}])", {"null", "absent", "strangers"}},
      {R"([{"id": "2", "isFriend": true}])", {"null", "friends", "guild"}},
      {R"([{"id": "3", "g1": null}])", {"null", "absent", "strangers", "guild"}},
      {R"([{"id": "2", "username": "b"}])", {"null", "friends", "guild"}},  // merged: still a friend
      {R"([{"id": "4", "isFriend": false, "g2": "x"}])", {"null", "absent", "strangers"}},
      {R"([{"username": "no id"}, 5])", {"null", "absent", "strangers"}},  // ignored records
  };
  // The second record for id 2 lacks isFriend, but it is merged into the first, so it still counts
  // as a friend. The last batch's records lack an id or are not dictionaries and are dropped, yet
  // the three non-friend queries still run again.
  for (const auto& c : cases) {
    Users(c.batch);
    EXPECT_EQ(replies_.TakeUuids(), c.rerun) << c.batch;
  }
  // Ids 1 to 4: the repeated id 2 merged into one record, and the ignored records added nothing.
  EXPECT_EQ(worker_.userCount(), 4u);
  // Clearing an unknown uuid changes nothing; with null cleared, a non-friend batch reruns only
  // absent and strangers.
  worker_.clearQuery("null");
  worker_.clearQuery("never set");
  Users(R"([{"id": "5"}])");
  EXPECT_EQ(replies_.TakeUuids(), (std::set<std::string>{"absent", "strangers"}));
}

// The protocol, through the bridge as the script speaks it.
class UserSearchManagerTest : public ::testing::Test {
 protected:
  // Only the manager module is registered, and the driver listens for its ReturnResults event,
  // whose payloads Replies reads.
  void SetUp() override {
    bridge_ = bridge::Bridge::Create({"", Value(), {"UserSearchWorkerManager"}});
    bridge_->start();
    driver_ = bridge::ScriptDriver::Attach(bridge_);
    driver_->addListener("UserSearchWorkerManager", "ReturnResults");
  }
  void TearDown() override {
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kWorkerLimit));
  }
  // onmessage takes one argument, so the message is wrapped in a one-element array.
  void Post(const char* json) { driver_->call("UserSearchWorkerManager", "onmessage", MakeArray({Json(json)})); }
  // Waits for at least count records, then returns every payload recorded so far, so extra replies
  // show up in the callers' size checks.
  std::vector<Value> Replies(size_t count) {
    EXPECT_TRUE(driver_->waitForRecords(count, kWorkerLimit));
    std::vector<Value> out;
    for (const auto& r : driver_->records()) out.push_back(r.payload);
    return out;
  }

  PlatformLogCapture logs_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
};

TEST_F(UserSearchManagerTest, Protocol) {
  // Setting q before any users exist gives an empty first reply; the batch then reruns q, and Al,
  // Alan and Alma all start with "al". None of the malformed messages that follow produce a reply;
  // each is logged instead.
  Post(R"({"type": "QUERY_SET", "uuid": "q", "payload": {"query": "al", "filters": null, "limit": 5}})");
  Post(R"({"type": "UPDATE_USERS", "payload": [{"id": "1", "username": "Al"}, {"id": "2", "username": "Alan"},
                                               {"id": "3", "username": "Alma"}]})");
  Post(R"({"type": "QUERY_CLEAR", "uuid": "unknown"})");
  Post(R"({"type": "NOPE"})");
  Post(R"({"uuid": "x"})");
  Post(R"({"type": "QUERY_SET", "payload": {"query": "al"}})");
  Post(R"({"type": "UPDATE_USERS", "payload": {"id": "1"}})");
  driver_->call("UserSearchWorkerManager", "onmessage", MakeArray({"not a dictionary"}));
  driver_->call("UserSearchWorkerManager", "terminate", Value::NewArray());
  Post(R"({"type": "QUERY_SET", "uuid": "after", "payload": {"query": "al", "filters": null, "limit": 5}})");
  // Three replies: q when set, q after the batch, and after.
  std::vector<Value> replies = Replies(3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], Json(R"({"uuid": "q", "type": "USER_RESULTS", "payload": {"query": "al", "results": []}})"));
  // The whole batch merged before the standing query ran again.
  EXPECT_EQ(replies[1]["payload"]["results"].array()->size(), 3u);
  // After terminate the table is empty.
  EXPECT_EQ(replies[2], Json(R"({"uuid": "after", "type": "USER_RESULTS", "payload": {"query": "al", "results": []}})"));
  EXPECT_EQ(logs_.Count("unknown type NOPE"), 1u);
  // A message without a type is logged with "(null)" as the type name.
  EXPECT_EQ(logs_.Count("unknown type (null)"), 1u);
  EXPECT_EQ(logs_.Count("QUERY_SET without a uuid or payload ignored"), 1u);
  EXPECT_EQ(logs_.Count("UPDATE_USERS without a payload array ignored"), 1u);
  EXPECT_EQ(logs_.Count("not a dictionary ignored"), 1u);
}

TEST_F(UserSearchManagerTest, EachCallersOrderIsKept) {
  // Four threads each set 25 queries with uuids "thread:index". Replies from different threads may
  // interleave, but next[t] requires each thread's indexes to arrive as 0, 1, 2 and on. With no
  // users each reply is empty but still sent.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        Value payload = Json(R"({"query": "x", "filters": null, "limit": 1})");
        driver_->call("UserSearchWorkerManager", "onmessage",
                      MakeArray({MakeDictionary({{"type", "QUERY_SET"},
                                                 {"uuid", std::to_string(t) + ":" + std::to_string(i)},
                                                 {"payload", payload}})}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<Value> replies = Replies(kThreads * kEach);
  ASSERT_EQ(replies.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const Value& reply : replies) {
    std::string uuid = *reply["uuid"].string();
    int t = std::stoi(uuid.substr(0, uuid.find(':')));
    EXPECT_EQ(std::stoi(uuid.substr(uuid.find(':') + 1)), next[t]++) << uuid;
  }
}

// A plain model of the search to compare the worker against.
std::vector<std::string> ReferenceSearch(const std::vector<Value>& users, const Value& p) {
  // fold applies full case folding for the prefix and containment tests, while lower lowercases in
  // the root locale into UTF-16 for the fuzzy test, which walks code units.
  auto fold = [](const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).foldCase().toUTF8String(out);
    return out;
  };
  auto lower = [](const std::string& s) { return icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()); };
  // Ids compare as strings, and a list that is not an array holds nothing.
  auto inList = [](const Value& list, const std::string& id) {
    return list.isArray() && std::any_of(list.array()->begin(), list.array()->end(),
                                         [&](const Value& v) { return v.toString() == id; });
  };
  // A missing or non-text query reads as empty and returns no results.
  std::string query = p["query"].toString().value_or("");
  if (query.empty()) return {};
  struct R { float score; std::string comparator, folded; };
  std::vector<R> results;
  for (const Value& user : users) {
    std::string id = *user["id"].string();
    const Value* filters = p.dictionary()->find("filters");
    // Without a filters entry f is a null Value, with no friends flag and no guild, so nick stays
    // null and the user fails unless listed.
    const Value& f = filters ? *filters : Value();
    const std::string* guild = f["guild"].string();
    const Value* nick = guild ? user.dictionary()->find(*guild) : nullptr;
    bool valid;
    // Same order as RulesInOrder; a guild key holding null counts as a member without a nickname.
    if (inList(p["blacklist"], id)) valid = false;
    else if (inList(p["whitelist"], id)) valid = true;
    else if (filters && filters->isNull()) valid = true;
    else if (f["friends"].toBool() && user.dictionary()->contains("isFriend")) valid = true;
    else valid = nick && (nick->isNull() || (nick->string() && !nick->string()->empty()));
    if (!valid) continue;
    // A missing or non-numeric booster reads as 0, which leaves scores unboosted.
    float booster = p["boosters"][id].toFloat().value_or(0);
    std::optional<R> best;
    for (const auto& [key, value] : *user.dictionary()) {
      // isBot, isFriend and non-text values are skipped; the id is text, so it is searched.
      if (key == "isBot" || key == "isFriend" || !value.string()) continue;
      const std::string& text = *value.string();
      icu::UnicodeString lq = lower(query), lt = lower(text);
      // Equal strings match outright; a shorter query must be an in-order subsequence, each
      // indexOf starting one past the last hit. "al" in "mally" finds a at 1, then l from 2, so it
      // matches.
      bool fuzzy = lq.length() < lt.length() || lq == lt;
      for (int32_t i = 0, at = 0; fuzzy && lq.length() < lt.length() && i < lq.length(); ++i) {
        at = lt.indexOf(lq.charAt(i), at);
        fuzzy = at >= 0;
        ++at;
      }
      size_t found = fold(text).find(fold(query));
      // 10 for a prefix, 5 for a match further in, 1 for fuzzy only; 0 drops the candidate.
      float base = found == 0 ? 10 : found != std::string::npos ? 5 : fuzzy ? 1 : 0;
      if (base == 0) continue;
      // Any nonzero booster multiplies, so -1 makes a score negative and 0.5 halves it.
      float score = booster == 0 ? base : base * booster;
      // Only a strictly higher score replaces, so among equal candidates the first in the
      // dictionary's order stays.
      if (!best || score > best->score) best = R{score, text, fold(text)};
    }
    if (best) results.push_back(*best);
  }
  // Higher scores first, ties by folded comparator; stable_sort keeps users equal in both in table
  // order.
  std::stable_sort(results.begin(), results.end(), [](const R& a, const R& b) {
    return a.score != b.score ? a.score > b.score : a.folded < b.folded;
  });
  std::vector<std::string> out;
  // A missing limit reads as 0 and returns nothing.
  for (size_t i = 0; i < std::min<size_t>(results.size(), p["limit"].toUInt32().value_or(0)); ++i) {
    // std::to_string prints six decimals, the same formatting the test applies to the worker's
    // scores.
    out.push_back(results[i].comparator + ":" + std::to_string(results[i].score));
  }
  return out;
}

TEST_F(UserSearchWorkerTest, AgreesWithAPlainModel) {
  // A fixed seed makes every run draw the same users and queries.
  std::mt19937 random(41);
  // Case pairs, an accented letter in both cases, a dot and a space exercise folding, literal
  // matching and multi-byte text.
  const std::vector<std::string> letters = {"a", "b", "c", "l", "i", "e", "A", "L", "\xC3\x89", "\xC3\xA9", ".", " "};
  auto word = [&](size_t max) {
    std::string w;
    for (size_t n = 1 + random() % max; n > 0; --n) w += letters[random() % letters.size()];
    return w;
  };
  std::vector<Value> users;
  Value batch = Value::NewArray();
  for (int i = 0; i < 1000; ++i) {
    Value user = MakeDictionary({{"id", "#" + std::to_string(i)}, {"username", word(8)}});
    // About a third of users get a g1 nickname, null one time in four; some also get isFriend or a
    // g2 string.
    if (random() % 3 == 0) user.dictionary()->set("g1", random() % 4 ? Value(word(6)) : Value());
    if (random() % 4 == 0) user.dictionary()->set("isFriend", random() % 2 == 0);
    if (random() % 5 == 0) user.dictionary()->set("g2", word(5));
    users.push_back(user);
    batch.array()->push_back(user);
  }
  // All users arrive in one batch, the same list ReferenceSearch reads.
  worker_.mergeUsers(batch);
  const char* filters[] = {R"("filters": null)", "", R"("filters": {"friends": true})",
                           R"("filters": {"guild": "g1"})", R"("filters": {"friends": true, "guild": "g2"})"};
  // The boosters cover a doubling, a zero, a negative and a fraction.
  const char* boosters[] = {"", R"(, "boosters": {"#3": 2, "#10": 0, "#20": -1, "#30": 0.5})"};
  int nonEmpty = 0;
  for (int round = 0; round < 200; ++round) {
    std::string payload = "{\"query\": " + Value(word(3)).toJsonText() + ", \"limit\": " +
                          std::to_string(random() % 30) + ", " + filters[random() % 5] +
                          boosters[random() % 2] + R"(, "blacklist": ["#1", "#2"], "whitelist": ["#5"]})";
    // An empty filters choice leaves ", ," in the text, which is collapsed to one comma so the
    // JSON parses: "limit": 7, , "blacklist" becomes "limit": 7, "blacklist".
    if (payload.find(", ,") != std::string::npos) payload.replace(payload.find(", ,"), 3, ",");
    Value p = Json(payload.c_str());
    std::vector<std::string> got;
    replies_.Take();
    worker_.searchUsers("q", p);
    Value results = replies_.Take()[0]["payload"]["results"];
    for (const Value& r : *results.array()) {
      // std::to_string on the float score matches the model's formatting exactly.
      got.push_back(*r["comparator"].string() + ":" + std::to_string(*r["score"].toFloat()));
    }
    ASSERT_EQ(got, ReferenceSearch(users, p)) << payload;
    nonEmpty += !got.empty();
  }
  // More than half the rounds must return results, so agreement is not just two empty lists.
  EXPECT_GT(nonEmpty, 100);  // the rounds compare real results
}

}  // namespace
}  // namespace cvn
