/*
 * Keeps every value a script passes to record in one process-wide list behind one mutex. Entries
 * returns a copy taken under that lock and Clear empties the list, so tests can reset and read
 * results between runs.
 */
#include "tests/app/app_test_support.h"

namespace cvn::testing {
namespace {

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}

std::vector<bridge::Value>& Store() {
  static std::vector<bridge::Value> entries;
  return entries;
}

}  // namespace

CORVANE_REGISTER_MODULE(AppTestRecorder, "AppTestRecorder");

std::vector<bridge::Value> AppTestRecorder::Entries() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Store();
}

void AppTestRecorder::Clear() {
  std::lock_guard<std::mutex> lock(Mutex());
  Store().clear();
}

AppTestRecorder::AppTestRecorder() {
  // The single argument may be of any type, and each call appends it.
  exportMethod("record", {bridge::Arg::kAny}, [](const bridge::Arguments& a) {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().push_back(a[0]);
  });
}

}  // namespace cvn::testing
