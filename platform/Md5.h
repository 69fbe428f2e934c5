#pragma once
#include <array>
#include <memory>
#include <string_view>

namespace qav {

// MD5 (RFC 1321) computed by the system's BCrypt provider, fed in pieces:
// text of many megabytes can be digested as it is read or changed, never
// copied whole. Failures raise AppError "EHashError".
class Md5Hash {
 public:
  Md5Hash();
  ~Md5Hash();
  void Add(std::string_view bytes);
  std::array<unsigned char, 16> Finish();  // once

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;  // the provider and the hash
};

// MD5 of the bytes at once.
std::array<unsigned char, 16> Md5(std::string_view bytes);

}  // namespace qav
