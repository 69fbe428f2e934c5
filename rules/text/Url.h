#pragma once
// The parts of a URL the programs read, free of system calls.
#include <string_view>

namespace qav {

// The host a URL's authority names, the host the link really goes to: user
// info ends at its last "@" (it may hold ":" and "@" of its own); then the
// port goes. A bracketed IPv6 address keeps its colons.
template <typename CharT>
std::basic_string_view<CharT> AuthorityHost(std::basic_string_view<CharT> authority) {
  constexpr size_t npos = std::basic_string_view<CharT>::npos;
  if (size_t at = authority.rfind(CharT('@')); at != npos) authority.remove_prefix(at + 1);
  size_t port = authority.find(CharT(':'));
  if (!authority.empty() && authority.front() == CharT('[')) {
    const size_t close = authority.find(CharT(']'));
    port = close == npos ? npos : authority.find(CharT(':'), close);
  }
  return authority.substr(0, port);
}

}  // namespace qav
