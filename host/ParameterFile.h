#pragma once
// The parameter file: the request written for the companion program, one new
// file per request in the user's temporary folder.
#include <string>

namespace qav {

inline constexpr wchar_t kParameterFileNamePrefix[] = L"qavparams";

// A request's parameter file. Unless it has been handed over to a program
// that reads it, it is removed when the object goes: it may hold cookies, and
// nobody else would ever remove it.
class ParameterFile {
 public:
  // Writes the bytes into a new file of its own in the user's temporary
  // folder, qavparams-<id>.$$$ (another random id if that name is taken),
  // after removing the host's parameter files that are more than a day old.
  // Failures raise AppError ("EInOutError").
  ParameterFile(const std::string& contents, const std::wstring& id);
  ~ParameterFile();
  ParameterFile(const ParameterFile&) = delete;
  ParameterFile& operator=(const ParameterFile&) = delete;

  const std::wstring& Path() const { return path_; }
  const std::wstring& Id() const { return id_; }
  // A program was started with the path: from now on the file is its own.
  void HandOver() { handedOver_ = true; }

 private:
  std::wstring path_;
  std::wstring id_;
  bool handedOver_ = false;
};

}  // namespace qav
