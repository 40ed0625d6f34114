#pragma once

#include <zlib.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bridge/module.h"

namespace cvn::testing {

// The sending side of a compressed socket: one zlib stream, each message
// flushed with Z_SYNC_FLUSH (or finished with Z_FINISH).
class Deflater {
 public:
  Deflater() {
    if (deflateInit(&z_, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string Message(const std::string& text, int flush = Z_SYNC_FLUSH) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    char chunk[16384];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(chunk);
      z_.avail_out = sizeof(chunk);
      deflate(&z_, flush);
      out.append(chunk, sizeof(chunk) - z_.avail_out);
    } while (z_.avail_out == 0);
    return out;
  }

 private:
  z_stream z_{};
};

// Collects what a script bundle reports through NativeModules.AppTestRecorder.
class AppTestRecorder : public bridge::Module {
 public:
  static std::vector<bridge::Value> Entries();
  static void Clear();
  AppTestRecorder();
};

}  // namespace cvn::testing
