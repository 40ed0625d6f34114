/*
 * Answers search messages. UPDATE_USERS merges user records into a table; QUERY_SET stores a query
 * by uuid and runs it; QUERY_CLEAR forgets it. Results go out as USER_RESULTS notifications. Users
 * sit in a vector indexed by id, and each user's string fields are turned lazily into folded and
 * lowered forms in shared append-only arenas addressed by offsets. A merge drops a user's forms so
 * the next search rebuilds them, then reruns stored queries. Every search filters users through
 * UserFilter (blacklist, whitelist, friends, guild) before scoring.
 */
#include "app/search/user_search_worker.h"

#include <algorithm>

#include "app/search/dictionary_merge.h"
#include "app/search/search_text.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"

namespace cvn {

using foundation::Dictionary;
using foundation::Log;
using foundation::LogLevel;
using foundation::MakeDictionary;

namespace {

constexpr std::string_view kIsBot = "isBot";
constexpr std::string_view kIsFriend = "isFriend";
constexpr std::string_view kUsername = "username";

// Non-array lists and non-string entries are skipped. The set keeps views into the list's strings,
// so the list must outlive it.
void AddIds(const Value& list, std::unordered_set<std::string_view>* ids) {
  const foundation::Array* array = list.array();
  if (!array) return;
  for (const Value& id : *array) {
    if (const std::string* text = id.string()) ids->insert(*text);
  }
}

// A record holds a handful of keys: a walk finds one without building a
// key string, which a search would otherwise do for every user.
const Value* FindEntry(const Dictionary& record, std::string_view key) {
  for (const auto& [k, value] : record) {
    if (k == key) return &value;
  }
  return nullptr;
}

// One bit per UTF-16 unit value modulo 64, used to reject quickly: a query bit that the text lacks
// rules out a match, while a shared bit proves nothing. E.g. 'a' (0x61) sets bit 33 and 'A' (0x41)
// sets bit 1.
uint64_t UnitMask(std::u16string_view text) {
  uint64_t mask = 0;
  for (char16_t c : text) mask |= uint64_t{1} << (c & 63);
  return mask;
}

// For the log line: a missing type reads "(null)", a string appears raw and any other value as
// JSON.
std::string TypeText(const Value* type) {
  if (!type) return "(null)";
  if (const std::string* text = type->string()) return *text;
  return type->toJsonText();
}

}  // namespace

UserFilter::UserFilter(const Value* filters, const Value& blacklist, const Value& whitelist) {
  AddIds(blacklist, &blacklist_);
  AddIds(whitelist, &whitelist_);
  // A present but null filters value makes passes accept every user that is not blacklisted;
  // otherwise friends and guild are read from it.
  if (filters && filters->isNull()) {
    filtersNull_ = true;
  } else if (filters) {
    friends_ = (*filters)["friends"].toBool();
    guild_ = (*filters)["guild"].string();
  }
}

bool UserFilter::passes(std::string_view userId, const Dictionary& user) const {
  // Order matters: the blacklist beats the whitelist, and the whitelist beats the filters.
  if (!blacklist_.empty() && blacklist_.count(userId)) return false;
  if (!whitelist_.empty() && whitelist_.count(userId)) return true;
  if (filtersNull_) return true;
  // Only the presence of an isFriend entry is tested here.
  if (friends_ && FindEntry(user, kIsFriend)) return true;
  if (!guild_) return false;
  // The guild test looks up a record key named by the guild id. E.g. with guild "g1", {g1: null}
  // passes, {g1: "Kay"} passes, and {g1: ""} or no g1 key fails.
  const Value* nickname = FindEntry(user, *guild_);
  if (!nickname) return false;
  if (nickname->isNull()) return true;
  const std::string* text = nickname->string();
  return text && !text->empty();
}

// These flag keys are never searched as text.
CVNUserSearchWorker::CVNUserSearchWorker()
    : invalidKeys_{std::string(kIsBot), std::string(kIsFriend)} {}

// Each branch checks its own fields and logs and drops a malformed message instead of acting on
// it.
void CVNUserSearchWorker::onmessage(const Value& message) {
  const Dictionary* fields = message.dictionary();
  if (!fields) {
    Log(LogLevel::kWarning, "user search: a message that is not a dictionary ignored");
    return;
  }
  const Value* type = fields->find("type");
  const std::string* name = type ? type->string() : nullptr;
  const Value* payload = fields->find("payload");
  const std::string* uuid = message["uuid"].string();
  if (name && *name == "UPDATE_USERS") {
    if (!payload || !payload->isArray()) {
      Log(LogLevel::kWarning, "user search: UPDATE_USERS without a payload array ignored");
      return;
    }
    mergeUsers(*payload);
  } else if (name && *name == "QUERY_SET") {
    if (!uuid || !payload || !payload->isDictionary()) {
      Log(LogLevel::kWarning, "user search: QUERY_SET without a uuid or payload ignored");
      return;
    }
    setNewQuery(*uuid, *payload);
  } else if (name && *name == "QUERY_CLEAR") {
    if (!uuid) {
      Log(LogLevel::kWarning, "user search: QUERY_CLEAR without a uuid ignored");
      return;
    }
    clearQuery(*uuid);
  } else {
    Log(LogLevel::kWarning, "unknown type " + TypeText(type));
  }
}

// collected gathers the non-flag keys of every merged record; a query whose guild filter names one
// of them is rerun.
void CVNUserSearchWorker::mergeUsers(const Value& users) {
  std::unordered_set<std::string> collected;
  bool anyFriend = false;
  size_t ignored = 0;
  const foundation::Array* batch = users.array();
  if (!batch) return;
  for (const Value& incoming : *batch) {
    const std::string* id = incoming["id"].string();
    if (!id) {
      ++ignored;
      continue;
    }
    // A new id takes the next slot, so table order is arrival order.
    auto [it, added] = userIndex_.try_emplace(*id, users_.size());
    if (added) users_.push_back(User{*id, Value()});
    User& user = users_[it->second];
    // A deep merge, so fields missing from the update survive.
    user.record = mergedInto(incoming, user.record);
    // The record changed, so its cached forms are stale. Their arena entries stay until
    // compaction.
    dropForms(user);
    const Dictionary& record = *user.record.dictionary();
    if (record.get(kIsFriend).toBool()) anyFriend = true;
    for (const auto& [key, value] : record) {
      if (key != kIsBot && key != kIsFriend && key != kUsername) collected.insert(key);
    }
  }
  if (ignored) {
    Log(LogLevel::kWarning,
        "user search: " + std::to_string(ignored) + " user records without a string id ignored");
  }
  for (const auto& [uuid, payload] : queries_) {
    // Only dictionary payloads reach setNewQuery, so dictionary() is non-null here.
    const Value* filters = payload.dictionary()->find("filters");
    bool rerun = filters && filters->isNull();
    if (!rerun) {
      const Value& f = filters ? *filters : Value();
      rerun = f["friends"].toBool() == anyFriend;
      const std::string* guild = f["guild"].string();
      // A guild id that appears as a key in this batch forces a rerun.
      if (guild && collected.count(*guild)) rerun = true;
    }
    if (rerun) searchUsers(uuid, payload);
  }
}

// Replacing an existing uuid keeps its place, so reruns after a merge go in first-set order.
void CVNUserSearchWorker::setNewQuery(const std::string& uuid, const Value& payload) {
  auto it = std::find_if(queries_.begin(), queries_.end(),
                         [&](const auto& query) { return query.first == uuid; });
  if (it != queries_.end()) {
    it->second = payload;
  } else {
    queries_.emplace_back(uuid, payload);
  }
  searchUsers(uuid, payload);
}

void CVNUserSearchWorker::clearQuery(const std::string& uuid) {
  std::erase_if(queries_, [&](const auto& query) { return query.first == uuid; });
}

// Builds a fresh UserFilter on each call; searchUsers builds one per search instead.
bool CVNUserSearchWorker::isValid(std::string_view userId, const Value& user, const Value* filters,
                                  const Value& blacklist, const Value& whitelist) const {
  const Dictionary* record = user.dictionary();
  return record && UserFilter(filters, blacklist, whitelist).passes(userId, *record);
}

bool CVNUserSearchWorker::fuzzySearch(std::string_view query, std::string_view text) {
  return FuzzyMatches(LowerCase(query), LowerCase(text));
}

// Appends one SearchText per string-valued, non-flag entry, so the user's entries form the
// contiguous range from firstText of textCount entries. Each entry holds offsets into utf8_ (the
// original bytes) and into forms_ (folded then lowered units back to back); e.g. with forms_ at 10
// units and a folded form of 4, folded starts at 10 and lowered at 14.
void CVNUserSearchWorker::prepareForms(User& user) {
  user.firstText = static_cast<uint32_t>(texts_.size());
  user.textCount = 0;
  for (const auto& [key, value] : *user.record.dictionary()) {
    const std::string* text = value.string();
    // Null and non-text values are never searched, nor are the flags.
    if (!text || invalidKeys_.count(key)) continue;
    const std::u16string f = FoldCase(*text);
    const std::u16string l = LowerCase(*text);
    SearchText t{static_cast<uint32_t>(utf8_.size()), static_cast<uint32_t>(text->size()),
                 static_cast<uint32_t>(forms_.size()), static_cast<uint32_t>(f.size()),
                 static_cast<uint32_t>(forms_.size() + f.size()), static_cast<uint32_t>(l.size()),
                 UnitMask(f), UnitMask(l)};
    utf8_ += *text;
    forms_ += f;
    forms_ += l;
    texts_.push_back(t);
    ++user.textCount;
  }
  // liveTexts_ counts entries still owned by a user; its gap to texts_.size() is what compaction
  // measures.
  liveTexts_ += user.textCount;
  user.formsReady = true;
}

void CVNUserSearchWorker::dropForms(User& user) {
  // The count is subtracted only if it was added, so a second drop leaves it unchanged.
  if (user.formsReady) liveTexts_ -= user.textCount;
  user.formsReady = false;
  user.textCount = 0;
}

void CVNUserSearchWorker::searchUsers(const std::string& uuid, const Value& payload) {
  const std::string* queryText = payload["query"].string();
  const std::string query = queryText ? *queryText : std::string();
  Value results = Value::NewArray();
  // An empty or missing query replies with an empty list without filtering anyone.
  if (query.empty()) {
    returnResults(results, query, uuid);
    return;
  }
  const Dictionary& fields = *payload.dictionary();
  UserFilter filter(fields.find("filters"), fields.get("blacklist"), fields.get("whitelist"));
  // Read once: looking a user up must not allocate.
  std::unordered_map<std::string_view, float> boosters;
  if (const Dictionary* given = fields.get("boosters").dictionary()) {
    for (const auto& [id, value] : *given) {
      // Values that don't convert to a float are skipped.
      if (std::optional<float> booster = value.toFloat()) boosters.emplace(id, *booster);
    }
  }
  // Compaction threshold; e.g. 3000 entries with 900 live exceeds 2*900+1024 = 2824, so every
  // user's forms are dropped and rebuilt from offset zero as users pass the filter below.
  if (texts_.size() > 2 * liveTexts_ + 1024) {
    // Mostly stale forms: start the arenas afresh, in table order.
    texts_.clear();
    forms_.clear();
    utf8_.clear();
    for (User& user : users_) dropForms(user);
  }
  // Literal, case-insensitive: every character of the query stands for itself.
  const std::u16string foldedQuery = FoldCase(query);
  const std::u16string loweredQuery = LowerCase(query);
  const uint64_t foldedUnits = UnitMask(foldedQuery);
  const uint64_t loweredUnits = UnitMask(loweredQuery);

  matches_.clear();
  for (uint32_t u = 0; u < users_.size(); ++u) {
    User& user = users_[u];
    // The filter runs first, so users it rejects never build forms.
    if (!filter.passes(user.id, *user.record.dictionary())) continue;
    float booster = 0;
    if (!boosters.empty()) {
      auto it = boosters.find(user.id);
      if (it != boosters.end()) booster = it->second;
    }
    if (!user.formsReady) prepareForms(user);
    bool found = false;
    Match best{0, u, 0};
    for (uint32_t t = user.firstText; t < user.firstText + user.textCount; ++t) {
      const SearchText& candidate = texts_[t];
      const std::u16string_view text = folded(candidate);
      // If the folded text lacks a bit the query has, neither the prefix nor the substring test
      // can succeed, so both are skipped; the lowered masks gate the fuzzy test the same way.
      const bool mayContain = (foldedUnits & ~candidate.foldedUnits) == 0;
      float base;
      // Score tiers for query "an": "Anna" is a prefix (10), "Joan" a substring (5), "Aiden" a
      // fuzzy subsequence (1).
      if (mayContain && text.starts_with(foldedQuery)) {
        base = 10;
      } else if (mayContain && text.find(foldedQuery) != std::u16string_view::npos) {
        base = 5;
      } else if ((loweredUnits & ~candidate.loweredUnits) == 0 &&
                 FuzzyMatches(loweredQuery, lowered(candidate))) {
        base = 1;
      } else {
        continue;
      }
      float score = calculateScore(base, booster);
      // Only a strictly higher score replaces: the first of equals stays.
      if (!found || score > best.score) {
        found = true;
        best.score = score;
        best.text = t;
      }
      if (base == 10 && booster >= 0) break;  // the highest score this user can reach
    }
    if (found) matches_.push_back(best);
  }

  // Highest score first, then the comparator case-insensitively, then table
  // order, so equal results come out the same every time.
  auto before = [this](const Match& a, const Match& b) {
    if (a.score != b.score) return a.score > b.score;
    // The tie-break compares the folded forms of each match's best text.
    if (int c = folded(texts_[a.text]).compare(folded(texts_[b.text]))) return c < 0;
    return a.user < b.user;
  };
  // A missing or unconvertible limit is 0, which sends an empty list. partial_sort orders only the
  // first limit matches.
  const size_t limit = std::min<size_t>(payload["limit"].toUInt32().value_or(0), matches_.size());
  std::partial_sort(matches_.begin(), matches_.begin() + limit, matches_.end(), before);
  foundation::Array& list = *results.array();
  for (size_t i = 0; i < limit; ++i) {
    const Match& m = matches_[i];
    const User& user = users_[m.user];
    const SearchText& text = texts_[m.text];
    // comparator is the original UTF-8 of the user's best-scoring text, cut from utf8_ by its
    // offset and length.
    list.push_back(MakeDictionary({{"comparator", std::string_view(utf8_).substr(text.text, text.textLength)},
                                   {"score", m.score},
                                   {"id", user.id},
                                   {"username", user.record[kUsername]}}));
  }
  returnResults(results, query, uuid);
}

void CVNUserSearchWorker::returnResults(Value results, const std::string& query,
                                        const std::string& uuid) {
  // The reply echoes the uuid and the query so the receiver can pair it with its request.
  Value reply = MakeDictionary(
      {{"uuid", uuid},
       {"type", "USER_RESULTS"},
       {"payload", MakeDictionary({{"query", query}, {"results", std::move(results)}})}});
  foundation::NotificationCenter::Default().post(kReturnResultsNotification, reply);
}

}  // namespace cvn
