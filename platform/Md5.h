#pragma once
#include <array>
#include <string_view>

namespace qav {
// MD5 (RFC 1321) of the bytes, computed by the system's BCrypt provider.
std::array<unsigned char, 16> Md5(std::string_view bytes);
}  // namespace qav
