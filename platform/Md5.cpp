/*
 * Computes MD5 through the system's BCrypt provider. The constructor opens the algorithm and then
 * a hash object from it, Add feeds bytes in pieces, and Finish writes the 16-byte digest. Both
 * handles sit in Handles behind a pointer, so the header needs no Windows types. Any negative
 * NTSTATUS raises AppError "EHashError", and Md5 runs the three steps over one buffer.
 */
#include "platform/Md5.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/SystemError.h"
#include "platform/Handle.h"

namespace qav {
namespace {
// The digest's own handles, owned like every other system resource.
void CloseBCryptAlgorithm(BCRYPT_ALG_HANDLE a) { ::BCryptCloseAlgorithmProvider(a, 0); }
void CloseBCryptHash(BCRYPT_HASH_HANDLE h) { ::BCryptDestroyHash(h); }
using UniqueBCryptAlgorithm = UniqueResource<NullablePolicy<BCRYPT_ALG_HANDLE, CloseBCryptAlgorithm>>;
using UniqueBCryptHash = UniqueResource<NullablePolicy<BCRYPT_HASH_HANDLE, CloseBCryptHash>>;

// Capping each call at 2^30 bytes keeps the count inside a ULONG: a 3 GiB text is fed in three
// calls.
constexpr size_t kLargestHashChunk = size_t{1} << 30;  // BCryptHashData takes a 32-bit count
[[noreturn]] void Fail(NTSTATUS status) {
  throw AppError("EHashError", "MD5 failed, status " + std::to_string(static_cast<unsigned long>(status)));
}
}  // namespace

struct Md5Hash::Handles {
  UniqueBCryptAlgorithm alg;
  UniqueBCryptHash hash;
};

Md5Hash::~Md5Hash() = default;

Md5Hash::Md5Hash() : handles_(std::make_unique<Handles>()) {
  NTSTATUS s = ::BCryptOpenAlgorithmProvider(handles_->alg.put(), BCRYPT_MD5_ALGORITHM, nullptr, 0);
  // A negative NTSTATUS is a failure. The hash object is created only once the provider has
  // opened.
  if (s < 0) Fail(s);
  s = ::BCryptCreateHash(handles_->alg.get(), handles_->hash.put(), nullptr, 0, nullptr, 0, 0);
  if (s < 0) Fail(s);
}

void Md5Hash::Add(std::string_view bytes) {
  while (!bytes.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min(bytes.size(), kLargestHashChunk));
    NTSTATUS s = ::BCryptHashData(handles_->hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    if (s < 0) Fail(s);
    bytes.remove_prefix(chunk);
  }
}

std::array<unsigned char, 16> Md5Hash::Finish() {
  std::array<unsigned char, 16> digest{};
  NTSTATUS s = ::BCryptFinishHash(handles_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (s < 0) Fail(s);
  return digest;
}

std::array<unsigned char, 16> Md5(std::string_view bytes) {
  Md5Hash hash;
  hash.Add(bytes);
  return hash.Finish();
}

}  // namespace qav
