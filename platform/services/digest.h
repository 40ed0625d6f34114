#pragma once

#include <string>
#include <string_view>

// OpenSSL's digest context.
struct evp_md_ctx_st;

namespace services {

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// SHA-256 of data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // Lower-case hex of everything given; once.
  std::string hexDigest();

 private:
  ::evp_md_ctx_st* const context_;
};

// Whether `text` has the form of a hex SHA-256 (64 hex digits, either case).
bool IsSha256Hex(std::string_view text);

}  // namespace services
