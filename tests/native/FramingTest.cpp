// Frame reading and writing, and the positional cut, without Win32.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "bridge/Framing.h"
#include "bridge/RequestRules.h"
#include "platform/AppError.h"

namespace qav {
namespace {

// Serves a string as a byte source, giving at most maxPerRead bytes per call and counting the
// calls.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string data, size_t maxPerRead = SIZE_MAX) : data_(std::move(data)), max_(maxPerRead) {}
  size_t ReadSome(char* buffer, size_t n) override {
    // The smallest of the request, the per-read cap and what remains, so a read returns 0 once the
    // data is used up.
    size_t k = std::min({n, max_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, k);
    pos_ += k;
    ++reads;
    return k;
  }
  // Shows how far the frame reader read, to check it stops at the frame's end.
  size_t consumed() const { return pos_; }
  int reads = 0;

 private:
  std::string data_;
  size_t max_;
  size_t pos_ = 0;
};

// Appends written bytes to data, at most maxPerWrite per call. Once data holds failAfter bytes,
// every call returns 0.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(size_t maxPerWrite = SIZE_MAX, size_t failAfter = SIZE_MAX) : max_(maxPerWrite), failAfter_(failAfter) {}
  size_t WriteSome(const char* buffer, size_t n) override {
    if (data.size() >= failAfter_) return 0;
    size_t k = std::min(n, max_);
    data.append(buffer, k);
    return k;
  }
  std::string data;

 private:
  size_t max_, failAfter_;
};

// Copies the int32's four bytes in host order, which is the little-endian length prefix on a
// little-endian host.
std::string Le(int32_t n) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &n, 4);
  return s;
}

TEST(ReadFrame, ReadsExactlyTheFramedBytes) {
  StringSource in(Le(5) + "hello" + "trailing");
  EXPECT_EQ(ReadMessageFrame(in), "hello");
  // Four length bytes plus five message bytes make 9, and the trailing bytes are left unread.
  EXPECT_EQ(in.consumed(), 9u);
}

TEST(ReadFrame, OneBytePerReadGivesTheSameMessage) {
  // One byte per read, so the reader must keep looping until the whole frame has arrived.
  StringSource in(Le(11) + "hello world", 1);
  EXPECT_EQ(ReadMessageFrame(in), "hello world");
}

TEST(ReadFrame, ZeroAndNegativeLengthsGiveEmptyAndReadNoFurther) {
  // A length of zero or less gives an empty message, and nothing past the 4-byte prefix is
  // consumed.
  for (int32_t n : {0, -1, INT32_MIN}) {
    StringSource in(Le(n) + "abc");
    EXPECT_EQ(ReadMessageFrame(in), "");
    EXPECT_EQ(in.consumed(), 4u);
  }
}

TEST(ReadFrame, ShortInputIsAStreamReadError) {
  // No bytes at all, two of the four prefix bytes, and a prefix of 10 followed by only 3 bytes:
  // each must raise EReadError.
  for (std::string input : {std::string(), std::string("\x05\x00", 2), Le(10) + "abc"}) {
    StringSource in(input);
    try {
      ReadMessageFrame(in);
      ADD_FAILURE() << "no error for input of " << input.size() << " bytes";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), "EReadError");
      EXPECT_STREQ(e.what(), "Stream read error");
    }
  }
}

TEST(ReadFrame, HugeLengthWithLittleDataFailsWithoutReservingIt) {
  // The prefix claims INT32_MAX bytes, but only 100 follow. The reader must throw rather than
  // allocate the claimed size first.
  StringSource in(Le(INT32_MAX) + std::string(100, 'x'));
  EXPECT_THROW(ReadMessageFrame(in), AppError);  // ASan would report an allocation of 2 GiB
}

TEST(ReadFrame, LargeMessageArrivesWhole) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  // 3 MiB arrives in 4096-byte reads, 768 of them, and must be joined in order.
  StringSource in(Le(static_cast<int32_t>(big.size())) + big, 4096);
  EXPECT_EQ(ReadMessageFrame(in), big);
}

TEST(WriteFrame, LengthThenBytesAcrossPartialWrites) {
  // The sink takes 3 bytes per call, so the writer must loop. 0x25 is 37, the length of the reply
  // text.
  StringSink out(3);
  WriteMessageFrame(out, ReplyMessage(HandOver::Started));
  EXPECT_EQ(out.data, std::string("\x25\x00\x00\x00", 4) + "{\"text\": \"OK\", \"handover\": \"started\"}");
  StringSink empty;
  // An empty message still gets its four-byte zero prefix.
  WriteMessageFrame(empty, "");
  EXPECT_EQ(empty.data, std::string(4, '\0'));
}

TEST(Reply, KeepsItsTextMemberAndSaysWhatBecameOfTheRequest) {
  // outcome -> its word
  const std::pair<HandOver, std::string> cases[] = {
      {HandOver::Started, "started"},
      {HandOver::Duplicate, "duplicate"},
      {HandOver::NotInstalled, "not-installed"},
      {HandOver::TooOld, "too-old"},
      {HandOver::NotStarted, "not-started"},
  };
  for (const auto& [outcome, word] : cases) {
    EXPECT_EQ(HandOverWord(outcome), word);
    // A reader of "text" sees the reply it always saw: the same first member,
    // byte for byte, then the new one.
    const std::string reply = ReplyMessage(outcome);
    EXPECT_TRUE(reply.starts_with("{\"text\": \"OK\", ")) << reply;
    EXPECT_EQ(reply, "{\"text\": \"OK\", \"handover\": \"" + word + "\"}");
  }
}

TEST(WriteFrame, FailedWriteIsAStreamWriteError) {
  // The first call is taken whole because data is still under 2 bytes. Every later call gets 0,
  // and that must raise the write error.
  StringSink out(SIZE_MAX, 2);
  try {
    WriteMessageFrame(out, "abc");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

struct CutCase {
  std::string message;
  CutOutcome outcome;
  std::string request;
};

TEST(Cut, PositionalCutOfTheTextValue) {
  // The cut is positional, not parsed. It finds the first "text": exactly (case-sensitive, no
  // space before the colon) and opens at the next double quote, wherever that is. It then drops
  // the message's last two characters. For example, {"text":"abc","x":1} loses 1} and yields
  // abc","x":. Escapes and UTF-8 bytes are kept as they are. When that end falls before the
  // opening, as in "text":"x, the result is empty; a message with no quote after the key gives
  // NoQuote.
  const CutCase cases[] = {
      {R"({"text":"abc"})", CutOutcome::Request, "abc"},
      {R"({"text": "abc"})", CutOutcome::Request, "abc"},
      {R"({"text" :"abc"})", CutOutcome::NoKey, ""},
      {R"({"text":"a\"b"})", CutOutcome::Request, R"(a\"b)"},
      {R"({"text":"abc","x":1})", CutOutcome::Request, R"(abc","x":)"},
      {R"({"text":""})", CutOutcome::Request, ""},
      {R"({"text":123})", CutOutcome::NoQuote, ""},
      {R"({"text":123,"y":"z"})", CutOutcome::Request, R"(y":"z)"},
      {R"({"text":"abc" })", CutOutcome::Request, "abc\""},
      {"", CutOutcome::NoKey, ""},
      {R"("text":")", CutOutcome::Request, ""},
      {R"("text":"x)", CutOutcome::Request, ""},
      {R"({"x":"y","text":"v"})", CutOutcome::Request, "v"},
      {"{\"text\":\"\xC3\xA9\"}", CutOutcome::Request, "\xC3\xA9"},
      {R"({"TEXT":"abc"})", CutOutcome::NoKey, ""},
  };
  for (const CutCase& c : cases) {
    CutResult r = CutRequestText(c.message);
    EXPECT_EQ(r.outcome, c.outcome) << c.message;
    EXPECT_EQ(r.request, c.request) << c.message;
  }
}

}  // namespace
}  // namespace qav
