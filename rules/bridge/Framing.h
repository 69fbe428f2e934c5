#pragma once
// Native-messaging frames: a signed 32-bit little-endian length, then that
// many bytes. The message is kept as the bytes received; nothing is decoded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "rules/bridge/HandOverRules.h"

namespace qav {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; 0 means the input ended or the read failed.
  virtual size_t ReadSome(char* buffer, size_t n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes up to n bytes; 0 means the write failed.
  virtual size_t WriteSome(const char* buffer, size_t n) = 0;
};

// Reads one frame. A length of 0 or less gives an empty message and reads
// nothing more. Input that ends early raises AppError "Stream read error".
// Memory in use grows with the bytes that really arrive, so a length near
// 2^31 followed by little data costs no more than that data (and at most
// 32 MiB of address space).
std::string ReadMessageFrame(ByteSource& in);

// Writes one frame; a failed write raises AppError "Stream write error".
void WriteMessageFrame(ByteSink& out, std::string_view message);

// One frame as bytes: the 4-byte little-endian length, then the message.
std::string EncodeFrame(std::string_view message);


// The reply the browser gets after a dispatch: the "text" member as it has
// always been, then what became of the request, for instance
// {"text": "OK", "handover": "started"}.
std::string ReplyMessage(HandOver outcome);

enum class CutOutcome { NoKey, NoQuote, Request };
struct CutResult {
  CutOutcome outcome;
  std::string request;  // set for CutOutcome::Request
};

// Positional cut of the request text out of the message's "text" value:
// after the first "text": key, from the first quotation mark at or after the
// colon, everything up to the last two bytes of the whole message. The
// request is cut out of the message's own buffer (a message moved in is not
// copied).
CutResult CutRequestText(std::string message);

}  // namespace qav
