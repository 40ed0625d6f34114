#pragma once

#include <functional>
#include <iostream>
#include <string>

// A bound on the send rate that a lie must not move but a loaded machine
// moves by itself (an encoder starved of time sends too little to fill a
// slow link, so no congestion shows and the estimate runs past what the
// link carries; feedback that comes late pulls it down): a miss counts only
// when the same call without the lie, made at once after it, meets the
// bound. When that one misses too the machine is to blame and the call told
// nothing: a new one is tried, up to a bounded number.
namespace corvane::e2e {

struct BoundCheck {
  enum class Outcome {
    kMet,
    kMissed,
    // Before the lie was told, the call never got where it could be judged.
    kTellsNothing,
  };
  Outcome outcome = Outcome::kMet;
  // What was measured, for the failure text.
  std::string what;

  static BoundCheck Met(std::string what) { return {Outcome::kMet, std::move(what)}; }
  static BoundCheck Missed(std::string what) { return {Outcome::kMissed, std::move(what)}; }
  static BoundCheck TellsNothing(std::string what) { return {Outcome::kTellsNothing, std::move(what)}; }
};

// `call(true)` makes a new call with the lie and measures; `call(false)` the
// same without it. Empty when the bound was met on some call; else why not:
// a miss the control call did not share, or every call inconclusive.
inline std::string JudgeAgainstControl(const std::function<BoundCheck(bool lie)>& call, int calls = 3) {
  std::string last;
  for (int attempt = 1; attempt <= calls; ++attempt) {
    const BoundCheck lied = call(true);
    if (lied.outcome == BoundCheck::Outcome::kMet)
      return "";
    if (lied.outcome == BoundCheck::Outcome::kMissed) {
      const BoundCheck control = call(false);
      if (control.outcome == BoundCheck::Outcome::kMet)
        return lied.what + "; the same call without the lie: " + control.what;
      last = lied.what + "; without the lie too: " + control.what;
    } else {
      last = lied.what;
    }
    std::cerr << "call " << attempt << " of " << calls << " inconclusive (the machine, not the lie): " << last
              << "\n";
  }
  return "every call inconclusive (" + std::to_string(calls) + " of " + std::to_string(calls) +
         "), the last: " + last;
}

}  // namespace corvane::e2e
