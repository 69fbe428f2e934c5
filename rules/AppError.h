#pragma once
// The error that ends a program through its top-level error box: a kind
// (the name the box shows) and a message.
#include <stdexcept>
#include <string>

namespace qav {

class AppError : public std::runtime_error {
 public:
  AppError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

}  // namespace qav
