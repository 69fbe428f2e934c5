#pragma once
// qavsetup's commands. Each returns the program's exit code and writes what
// it did to `out` (UTF-8 text).
#include <string>
#include <vector>

namespace qav::setup {

// 0: done; 1: something failed (a FAIL, or a write the system refused);
// 2: bad input (nothing written).
int Register(const std::vector<std::wstring>& args, std::string& out);
int Unregister(const std::vector<std::wstring>& args, std::string& out);
int Check(const std::vector<std::wstring>& args, std::string& out);
// The log's path and its last requests, one line each.
int Log(const std::vector<std::wstring>& args, std::string& out);

}  // namespace qav::setup
