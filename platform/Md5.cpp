#include "platform/Md5.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <memory>

#include "platform/AppError.h"

namespace qav {
namespace {
struct AlgDeleter { void operator()(void* a) const { ::BCryptCloseAlgorithmProvider(a, 0); } };
struct HashDeleter { void operator()(void* h) const { ::BCryptDestroyHash(h); } };
[[noreturn]] void Fail(NTSTATUS status) {
  throw AppError("EHashError", "MD5 failed, status " + std::to_string(static_cast<unsigned long>(status)));
}
}  // namespace

std::array<unsigned char, 16> Md5(std::string_view bytes) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS s = ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0);
  if (s < 0) Fail(s);
  std::unique_ptr<void, AlgDeleter> algOwner(alg);
  BCRYPT_HASH_HANDLE hash = nullptr;
  s = ::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (s < 0) Fail(s);
  std::unique_ptr<void, HashDeleter> hashOwner(hash);
  while (!bytes.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    s = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    if (s < 0) Fail(s);
    bytes.remove_prefix(chunk);
  }
  std::array<unsigned char, 16> digest{};
  s = ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (s < 0) Fail(s);
  return digest;
}

}  // namespace qav
