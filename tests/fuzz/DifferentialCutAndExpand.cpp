// The request's cut out of the frame's own buffer and the expansion of
// "%0D%0A" within the text's buffer, against the same rules written with
// copies.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/bridge/Framing.h"
#include "rules/bridge/RequestRules.h"

namespace {

qav::CutResult PlainCut(const std::string& message) {
  const size_t key = message.find("\"text\":");
  if (key == std::string::npos) return {qav::CutOutcome::NoKey, {}};
  const size_t quote = message.find('"', key + 6);
  if (quote == std::string::npos) return {qav::CutOutcome::NoQuote, {}};
  const long long length = static_cast<long long>(message.size()) - static_cast<long long>(quote + 1) - 2;
  if (length <= 0) return {qav::CutOutcome::Request, {}};
  return {qav::CutOutcome::Request, message.substr(quote + 1, static_cast<size_t>(length))};
}

std::string PlainExpand(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 6, "%0D%0A") == 0) {
      out += "\r\n";
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fuzzer input seldom spells the key or the break: bytes 0xF0 to 0xF3 stand
  // for the pieces that make them up.
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    switch (data[i]) {
      case 0xF0: text += "\"text\":"; break;
      case 0xF1: text += "%0D%0A"; break;
      case 0xF2: text += "%0D"; break;
      case 0xF3: text += "%0d%0A"; break;
      default: text += static_cast<char>(data[i]);
    }
  }
  const qav::CutResult fast = qav::CutRequestText(text);
  const qav::CutResult plain = PlainCut(text);
  if (fast.outcome != plain.outcome || fast.request != plain.request) std::abort();
  if (qav::ExpandLineBreaks(text) != PlainExpand(text)) std::abort();
  return 0;
}
