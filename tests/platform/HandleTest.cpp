// Ownership of system handles: closing one never changes the error that the
// caller is about to report.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/Handle.h"

namespace qav {
namespace {

TEST(UniqueResource, AResetKeepsTheCallersLastError) {
  // The handle is no handle: closing it fails and sets an error of its own.
  UniqueHandle bogus(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFC)));
  ASSERT_FALSE(::DeleteFileW(L"C:\\\\no such folder\\\\no such file"));
  const DWORD reported = ::GetLastError();
  ASSERT_NE(reported, static_cast<DWORD>(ERROR_SUCCESS));
  bogus.reset();
  EXPECT_EQ(::GetLastError(), reported);
  // The same when a real handle goes out of scope between a failure and its report.
  {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.valid());
    ::SetLastError(ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace qav
