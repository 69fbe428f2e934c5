// Frame reading and writing, and the positional cut, without Win32.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>

#include "rules/bridge/Framing.h"
#include "rules/bridge/RequestRules.h"
#include "rules/AppError.h"

namespace qav {
namespace {

// Feeds a fixed string in chunks of at most maxPerRead bytes, so frame reading is tested against
// short reads; reads counts the calls.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string data, size_t maxPerRead = SIZE_MAX) : data_(std::move(data)), max_(maxPerRead) {}
  size_t ReadSome(char* buffer, size_t n) override {
    // Once the data is used up k is 0, which is how this source reports its end.
    size_t k = std::min({n, max_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, k);
    pos_ += k;
    ++reads;
    return k;
  }
  size_t consumed() const { return pos_; }
  int reads = 0;

 private:
  std::string data_;
  size_t max_;
  size_t pos_ = 0;
};

// Takes at most maxPerWrite bytes per call and returns 0 once failAfter bytes are held, which
// stands for a write that fails.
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

// Copies the value in host byte order; the expected bytes assume a little-endian host, where Le(5)
// is 05 00 00 00.
std::string Le(int32_t n) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &n, 4);
  return s;
}

TEST(ReadFrame, ReadsExactlyTheFramedBytes) {
  // Four length bytes plus five message bytes make 9 consumed; "trailing" must stay unread.
  StringSource in(Le(5) + "hello" + "trailing");
  EXPECT_EQ(ReadMessageFrame(in), "hello");
  EXPECT_EQ(in.consumed(), 9u);
}

TEST(ReadFrame, OneBytePerReadGivesTheSameMessage) {
  // With one byte per read the reader has to loop until all 11 bytes have arrived.
  StringSource in(Le(11) + "hello world", 1);
  EXPECT_EQ(ReadMessageFrame(in), "hello world");
}

TEST(ReadFrame, ZeroAndNegativeLengthsGiveEmptyAndReadNoFurther) {
  // Zero and negative lengths alike end after the four length bytes, leaving "abc" unread.
  for (int32_t n : {0, -1, INT32_MIN}) {
    StringSource in(Le(n) + "abc");
    EXPECT_EQ(ReadMessageFrame(in), "");
    EXPECT_EQ(in.consumed(), 4u);
  }
}

TEST(ReadFrame, ShortInputIsAStreamReadError) {
  // The inputs are no bytes at all, two of the four length bytes, and a length of 10 with only 3
  // bytes behind it; each must throw EReadError.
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
  // The reader has to fail when the data runs out, without first reserving the stated length.
  StringSource in(Le(INT32_MAX) + std::string(100, 'x'));
  EXPECT_THROW(ReadMessageFrame(in), AppError);  // ASan would report an allocation of 2 GiB
}

TEST(ReadFrame, LargeMessageArrivesWhole) {
  // 3 << 20 is 3,145,728 bytes, with a pattern so that a misplaced chunk shows; at 4096 bytes per
  // read that takes 768 reads.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  StringSource in(Le(static_cast<int32_t>(big.size())) + big, 4096);
  EXPECT_EQ(ReadMessageFrame(in), big);
}

TEST(WriteFrame, LengthThenBytesAcrossPartialWrites) {
  // A sink taking 3 bytes per write makes the writer loop; the length 0x25 is 37, the byte count
  // of the JSON reply.
  StringSink out(3);
  WriteMessageFrame(out, ReplyMessage(HandOver::Started));
  EXPECT_EQ(out.data, std::string("\x25\x00\x00\x00", 4) + "{\"text\": \"OK\", \"handover\": \"started\"}");
  StringSink empty;
  WriteMessageFrame(empty, "");
  // An empty message still writes its four zero length bytes.
  EXPECT_EQ(empty.data, std::string(4, '\0'));
}

// The queue-add program's exit code, as the host reads it: one row per
// outcome. Started where the link went on, not-delivered only where it
// provably never reached the queue manager, unknown wherever it may have.
TEST(Reply, TheQueueAddProgramsExitCodeSaysWhetherTheLinkWentOn) {
  struct Case {
    const char* name;
    std::optional<uint32_t> exitCode;  // none: still running at the host's bound
    HandOver reply;
  };
  // Only 0, 2 and 3 count as started; an unknown code, or no code at all, gives Unknown, never
  // NotDelivered.
  const Case cases[] = {
      {"delivered over the pipe, or START and STOP posted", 0, HandOver::Started},
      {"an error stopped it before it wrote anything (its box was shown)", 1, HandOver::NotDelivered},
      {"the queue manager started with the request", 2, HandOver::Started},
      {"the link explorer started", 3, HandOver::Started},
      {"the pipe could not be connected in time", 10, HandOver::NotDelivered},
      {"written and not read in time: it may still be read", 11, HandOver::Unknown},
      {"the pipe broke before the queue manager read it", 12, HandOver::NotDelivered},
      {"too long for the pipe or any command line", 13, HandOver::NotDelivered},
      {"the program could not be started", 14, HandOver::NotDelivered},
      {"a batch without a running queue manager", 15, HandOver::NotDelivered},
      {"the window took no START or STOP", 16, HandOver::NotDelivered},
      {"a code no queue-add program gives (a crash, perhaps after writing)", 0xC0000005u, HandOver::Unknown},
      {"a code between the known ones", 4, HandOver::Unknown},
      {"STILL_ACTIVE as a code", 259, HandOver::Unknown},
      {"still running at the bound: it may still be delivering", std::nullopt, HandOver::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueueAddOutcome(c.exitCode), c.reply);
  }
  // The codes themselves, as the README's table gives them.
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::Delivered), 0u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::Failed), 1u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::StartedQueueManager), 2u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::StartedLinkExplorer), 3u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::NotConnected), 10u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::NotRead), 11u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::PipeBroken), 12u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::TooLong), 13u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::NotStarted), 14u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::NotRunning), 15u);
  EXPECT_EQ(static_cast<uint32_t>(QueueAddExit::NotPosted), 16u);
}

TEST(Reply, KeepsItsTextMemberAndSaysWhatBecameOfTheRequest) {
  // outcome -> its word, whether it was handed over, what a second host
  // with the same request replies
  struct Case {
    HandOver outcome;
    std::string word;
    bool handedOver;
    HandOver duplicate;
  };
  const Case cases[] = {
      {HandOver::Started, "started", true, HandOver::Duplicate},
      {HandOver::Duplicate, "duplicate", true, HandOver::Duplicate},
      {HandOver::NotInstalled, "not-installed", false, HandOver::NotInstalled},
      {HandOver::TooOld, "too-old", false, HandOver::TooOld},
      {HandOver::NotStarted, "not-started", false, HandOver::NotStarted},
      {HandOver::NotDelivered, "not-delivered", false, HandOver::NotDelivered},
      {HandOver::Unknown, "unknown", false, HandOver::Unknown},
  };
  // Only Started changes for a second host, which sees Duplicate; every other outcome is passed on
  // unchanged.
  for (const auto& [outcome, word, handedOver, duplicate] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(HandOverWord(outcome), word);
    EXPECT_EQ(IsHandedOver(outcome), handedOver);
    EXPECT_EQ(AsSeenByDuplicate(outcome), duplicate);
    // A reader of "text" sees the reply it always saw: the same first member,
    // byte for byte, then the new one.
    const std::string reply = ReplyMessage(outcome);
    EXPECT_TRUE(reply.starts_with("{\"text\": \"OK\", ")) << reply;
    EXPECT_EQ(reply, "{\"text\": \"OK\", \"handover\": \"" + word + "\"}");
  }
}

TEST(WriteFrame, FailedWriteIsAStreamWriteError) {
  // The first write stores all four length bytes; the second finds 4 ≥ 2 bytes held and returns 0,
  // which must become a write error.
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

// As the rows show, the key must be exactly "text": with at most one blank after the colon, and
// case counts; the request runs from the first quote after the key to the message's last two
// characters, so {"text":"abc" } keeps a trailing quote, and too short a rest gives an empty
// request.
TEST(Cut, PositionalCutOfTheTextValue) {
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
