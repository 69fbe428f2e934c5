#include "rules/bridge/Framing.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "rules/AppError.h"

namespace qav {
namespace {

void ReadExactly(ByteSource& in, char* buffer, size_t n) {
  while (n > 0) {
    size_t got = in.ReadSome(buffer, n);
    if (got == 0 || got > n) throw AppError("EReadError", "Stream read error");
    buffer += got;
    n -= got;
  }
}

void WriteExactly(ByteSink& out, const char* buffer, size_t n) {
  while (n > 0) {
    size_t wrote = out.WriteSome(buffer, n);
    if (wrote == 0 || wrote > n) throw AppError("EWriteError", "Stream write error");
    buffer += wrote;
    n -= wrote;
  }
}

}  // namespace

std::string ReadMessageFrame(ByteSource& in) {
  unsigned char header[4];
  ReadExactly(in, reinterpret_cast<char*>(header), 4);
  int32_t length = static_cast<int32_t>(static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                                        static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24);
  std::string message;
  if (length <= 0) return message;
  const size_t total = static_cast<size_t>(length);
  constexpr size_t kStep = size_t{1} << 20;  // made ready ahead of the bytes that arrive
  // Room for a frame of ordinary size is taken at once, so its bytes are
  // read into place and never moved; it is address space until they arrive.
  // A longer one grows as its bytes come.
  constexpr size_t kRoomAtOnce = size_t{32} << 20;
  message.reserve(std::min(total, kRoomAtOnce));
  while (message.size() < total) {
    size_t old = message.size();
    size_t want = std::min(total - old, std::max(kStep, old));
    message.resize(old + want);
    ReadExactly(in, message.data() + old, want);
  }
  return message;
}

namespace {

// The length in front of a message: 4 bytes, little-endian.
std::array<char, 4> LengthBytes(size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 24) & 0xFF)};
}

}  // namespace

void WriteMessageFrame(ByteSink& out, std::string_view message) {
  const std::array<char, 4> header = LengthBytes(message.size());
  WriteExactly(out, header.data(), header.size());
  if (!message.empty()) WriteExactly(out, message.data(), message.size());
}

std::string EncodeFrame(std::string_view message) {
  const std::array<char, 4> header = LengthBytes(message.size());
  std::string frame(header.begin(), header.end());
  frame.append(message);
  return frame;
}

std::string ReplyMessage(HandOver outcome) {
  return std::string(R"({"text": "OK", "handover": ")") + std::string(HandOverWord(outcome)) + "\"}";
}

CutResult CutRequestText(std::string message) {
  constexpr std::string_view kKey = "\"text\":";
  const size_t key = message.find(kKey);
  if (key == std::string_view::npos) return {CutOutcome::NoKey, {}};
  // Blanks between the colon and the value's quotation mark are passed over.
  const size_t colon = key + kKey.size() - 1;
  const size_t quote = message.find('"', colon);
  if (quote == std::string_view::npos) return {CutOutcome::NoQuote, {}};
  // The value runs to the end of the message but for its closing quotation
  // mark and the object's closing brace; nothing in it is decoded.
  const size_t start = quote + 1;
  if (message.size() < start + 2) return {CutOutcome::Request, {}};
  message.resize(message.size() - 2);
  message.erase(0, start);
  return {CutOutcome::Request, std::move(message)};
}

}  // namespace qav
