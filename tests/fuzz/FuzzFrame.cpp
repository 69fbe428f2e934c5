// Frame reading and the request cut on arbitrary standard input.
#include <cstdlib>
#include <cstring>

#include "rules/bridge/Framing.h"
#include "rules/AppError.h"

namespace {
// Hands out the fuzzer's bytes in order, never past the end.
class Source final : public qav::ByteSource {
 public:
  Source(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  size_t ReadSome(char* buffer, size_t n) override {
    // Once pos_ reaches n_, k is 0: nothing is copied and 0 is returned.
    size_t k = std::min(n, n_ - pos_);
    std::memcpy(buffer, d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source in(data, size);
  // AppError is accepted for malformed input; other exceptions escape.
  try {
    std::string message = qav::ReadMessageFrame(in);
    // The message never holds more than the input less four bytes.
    if (message.size() + 4 > size) std::abort();
    qav::CutResult cut = qav::CutRequestText(message);
    if (cut.request.size() > message.size()) std::abort();
  } catch (const qav::AppError&) {
  }
  return 0;
}
