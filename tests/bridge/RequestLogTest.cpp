// The request log's file handling, in process under Wine: rotation at its
// bound, and the hard bound when the old log's name cannot be taken.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/Files.h"
#include "rules/bridge/LogRules.h"
#include "bridge/RequestLog.h"
#include "tools/harness/Harness.h"

namespace qav::test {
namespace {

class RequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", dir.path().c_str());
    ForceDirectories(folder);
  }
  void TearDown() override { ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr); }
  unsigned long long Size(const std::wstring& name) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!::GetFileAttributesExW((folder + name).c_str(), GetFileExInfoStandard, &a)) return 0;
    return (static_cast<unsigned long long>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
  }
  void FillPastTheBound() {
    std::string old;
    while (old.size() <= kLogBound) old += FormatLogLine("t", "old", 1, "OLD", "frame", "length=1");
    WriteFileBytes(folder + kLogFileName, old);
  }

  TempDir dir;
  std::wstring folder = dir / L"Tarnwick\\";
};

TEST_F(RequestLogTest, ALogThatCannotTurnOverStopsAtItsHardBound) {
  FillPastTheBound();
  ::CreateDirectoryW((folder + kOldLogFileName).c_str(), nullptr);  // the old log's name is taken
  const std::string detail(200, 'x');
  for (int run = 0; run < 4; ++run) {
    RequestLog log("writer" + std::to_string(run));
    for (int i = 0; i < 3000; ++i) log.Event("frame", detail);
  }
  EXPECT_LE(Size(kLogFileName), kLogHardBound);
  EXPECT_GT(Size(kLogFileName), kLogHardBound - 1024) << "it grows on to the hard bound";
  // Once the name is free again, the next run turns the log over.
  ::RemoveDirectoryW((folder + kOldLogFileName).c_str());
  RequestLog("later").Event("frame", "length=1");
  EXPECT_GT(Size(kOldLogFileName), kLogBound);
  EXPECT_LT(Size(kLogFileName), 1024u);
}

TEST_F(RequestLogTest, ALogPastItsBoundTurnsOverOnce) {
  FillPastTheBound();
  const unsigned long long before = Size(kLogFileName);
  RequestLog log("writer");
  for (int i = 0; i < 10; ++i) log.Event("frame", "length=1");
  EXPECT_EQ(Size(kOldLogFileName), before);
  EXPECT_EQ(ReadTraces(ReadFileBytes(folder + kLogFileName).value_or("")).size(), 1u);
}

}  // namespace
}  // namespace qav::test
