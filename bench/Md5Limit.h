#pragma once
// The MD5 the limits take, with the system's BCrypt and nothing of the
// project: the bytes fed in blocks of 64 KiB, as a reader hands them over.
#include <windows.h>
#include <bcrypt.h>

#include <string_view>

namespace bench {

inline void Md5Of(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[16];
  ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0);
  ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  constexpr size_t kBlock = 64 * 1024;
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const size_t n = bytes.size() - at < kBlock ? bytes.size() - at : kBlock;
    ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)), static_cast<ULONG>(n), 0);
  }
  ::BCryptFinishHash(hash, digest, sizeof digest, 0);
  ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
}

}  // namespace bench
