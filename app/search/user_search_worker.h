#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace cvn {

using foundation::Value;

// Posted on the default notification centre, one per search; the object is
// {"uuid", "type": "USER_RESULTS", "payload": {"query", "results"}}.
inline constexpr std::string_view kReturnResultsNotification = "ReturnResults";

// A query payload's "filters", "blacklist" and "whitelist", read once per
// search. An absent "filters" (unlike a null one) passes only whitelisted
// users.
class UserFilter {
 public:
  // `filters` is null when the payload has no "filters" entry.
  UserFilter(const Value* filters, const Value& blacklist, const Value& whitelist);
  UserFilter(const UserFilter&) = delete;
  UserFilter& operator=(const UserFilter&) = delete;
  // The first rule that applies: blacklisted, whitelisted, null filters,
  // friends (the record holds "isFriend", whatever its value), then the
  // record's entry under the filters' "guild" (null: a member without a
  // nickname; a non-empty nickname; anything else fails).
  bool passes(std::string_view userId, const foundation::Dictionary& user) const;

 private:
  // The payload (and so these views) outlives the filter.
  std::unordered_set<std::string_view> blacklist_;
  std::unordered_set<std::string_view> whitelist_;
  bool filtersNull_ = false;
  bool friends_ = false;
  const std::string* guild_ = nullptr;
};

// The user table and the standing queries of the user search, and the
// searches themselves. Not thread-safe: the manager runs every call on its
// one serial queue.
class CVNUserSearchWorker {
 public:
  CVNUserSearchWorker();

  // {"type": "UPDATE_USERS" | "QUERY_SET" | "QUERY_CLEAR", ...}; anything
  // malformed is logged and ignored.
  void onmessage(const Value& message);
  void mergeUsers(const Value& users);
  void setNewQuery(const std::string& uuid, const Value& payload);
  void clearQuery(const std::string& uuid);

  // `filters` null: the payload has no "filters" entry.
  bool isValid(std::string_view userId, const Value& user, const Value* filters,
               const Value& blacklist, const Value& whitelist) const;
  static bool fuzzySearch(std::string_view query, std::string_view text);
  // A booster of exactly 0 counts as 1.
  static float calculateScore(float score, float booster) {
    return booster == 0 ? score : score * booster;
  }
  void searchUsers(const std::string& uuid, const Value& payload);
  void returnResults(Value results, const std::string& query, const std::string& uuid);

  // Keys whose values are never searched text.
  const std::unordered_set<std::string>& invalidKeys() const { return invalidKeys_; }
  size_t userCount() const { return users_.size(); }
  size_t queryCount() const { return queries_.size(); }

 private:
  // A searchable value of a record: where its text and compared forms lie
  // in the arenas below (offsets, since the arenas grow).
  struct SearchText {
    uint32_t text, textLength;        // utf8_
    uint32_t folded, foldedLength;    // forms_: prefix, contains, result order
    uint32_t lowered, loweredLength;  // forms_: fuzzy
    // Which code units (mod 64) each form holds: a query holding one the
    // text lacks can match neither way, without looking at the text.
    uint64_t foldedUnits, loweredUnits;
  };
  struct User {
    std::string id;
    Value record;
    // texts_[firstText, firstText + textCount), made at the first search
    // after the record last changed.
    bool formsReady = false;
    uint32_t firstText = 0;
    uint32_t textCount = 0;
  };
  struct Match {
    float score;
    uint32_t user;
    uint32_t text;  // index into texts_
  };

  void prepareForms(User& user);
  void dropForms(User& user);
  std::u16string_view folded(const SearchText& t) const { return {forms_.data() + t.folded, t.foldedLength}; }
  std::u16string_view lowered(const SearchText& t) const { return {forms_.data() + t.lowered, t.loweredLength}; }

  const std::unordered_set<std::string> invalidKeys_;
  // Users in the order they first arrived; the index finds them by id.
  std::vector<User> users_;
  std::unordered_map<std::string, size_t> userIndex_;
  std::vector<std::pair<std::string, Value>> queries_;
  // Every user's searchable texts, laid out in the order searches visit
  // them. A merge leaves its user's old entries behind; once they outnumber
  // the live ones the arenas are rebuilt.
  std::vector<SearchText> texts_;
  std::u16string forms_;
  std::string utf8_;
  size_t liveTexts_ = 0;
  // Reused by every search so that scanning allocates nothing per candidate.
  std::vector<Match> matches_;
};

}  // namespace cvn
