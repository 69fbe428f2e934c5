// The request's digest, which names its duplicate guard: MD5 through the
// system's cryptography, every non-ASCII character of the ANSI decoding read
// as one question mark.
#include <gtest/gtest.h>
#include <windows.h>

#include "bridge/RequestGuard.h"
#include "platform/Md5.h"
#include "rules/text/Hex.h"

namespace qav {
namespace {

TEST(Digest, Md5OfAsciiIsStandardUpperHex) {
  EXPECT_EQ(RequestDigest(""), L"D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(RequestDigest("abc"), L"900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(RequestDigest("message digest"), L"F96B697D7CB7938D525A2F31AAF161D0");
}

TEST(Digest, NonAsciiCharactersCountAsQuestionMarks) {
  // Code page 1252 reads these bytes as x, é, y, Ã, © and z: the digest is
  // that of "x?y??z".
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  EXPECT_EQ(RequestDigest("x\xE9y\xC3\xA9z"), L"24F9F48AF7FAD7E16AE8B7C4A9B01B83");
  EXPECT_EQ(RequestDigest("x\xE9y"), L"FE04B5CFB4BC0265CA6E9A57FB5C0FD9");
  EXPECT_EQ(RequestDigest("xy"), L"3E44107170A520582ADE522FA73C1D15");
}

TEST(Digest, ALongRequestIsDigestedAsOneText) {
  // Taken in blocks: bytes of 128 or more in every block, and at its edges,
  // count as question marks just as in a short text.
  std::string text(300001, 'a'), replaced;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 65536 == 0 || i % 65536 == 65535 || i % 1000 == 3) text[i] = static_cast<char>(0x80 + i % 128);
    else text[i] = static_cast<char>('a' + i % 26);
  }
  for (char c : text) replaced += static_cast<unsigned char>(c) >= 128 ? '?' : c;
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  EXPECT_EQ(RequestDigest(text), RequestDigest(replaced));
  const auto whole = Md5(replaced);
  EXPECT_EQ(RequestDigest(text), HexDigits<wchar_t>(whole.data(), whole.size()));
  // The same digest fed in uneven pieces.
  Md5Hash pieces;
  for (size_t at = 0; at < replaced.size(); at += 7777) pieces.Add(std::string_view(replaced).substr(at, 7777));
  EXPECT_EQ(pieces.Finish(), whole);
}

}  // namespace
}  // namespace qav
