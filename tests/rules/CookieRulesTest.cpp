// Registrable domains, file-safe names and cookie-list normalisation. No
// Win32: built into the native (sanitizer) tests and the Windows tests.
#include <gtest/gtest.h>

#include "rules/queueadd/CookieRules.h"
#include "rules/text/Characters.h"
#include "tests/rules/CookieListReference.h"
#include "tests/support/RowNames.h"

namespace qav {
namespace {

// One row: a URL as given, the registrable domain expected from it, and the file name that domain
// becomes.
struct DomainCase {
  std::wstring url;
  std::wstring domain;
  std::wstring fileName;  // MakeFileSafe(domain); empty: no file
};

// The rows cover ports, queries, fragments, user info up to its last "@", IP literals, the common
// and two-part suffixes, case, and names made of path or device characters.
const DomainCase kDomainCases[] = {
    {L"http://a.b.com/x", L"b.com", L"b.com"},
    {L"https://b.com:8080/p?q=1", L"b.com", L"b.com"},
    {L"b.com:8080", L"b.com", L"b.com"},
    {L"a.b.c.org", L"c.org", L"c.org"},
    {L"http://a.b.co.uk/", L"b.co.uk", L"b.co.uk"},
    {L"https://a.b.com.au", L"b.com.au", L"b.com.au"},
    {L"http://a.b.de/", L"a.b.de", L"a.b.de"},
    {L"a.comb.com", L"a.comb.com", L"a.comb.com"},
    {L"https://x.a.comb.com/", L"a.comb.com", L"a.comb.com"},
    {L"http://localhost:3000/", L"localhost", L"localhost"},
    {L"intranet", L"intranet", L"intranet"},
    {L"b.com?x=1", L"b.com", L"b.com"},  // the authority ends at "?"
    {L"http://a.b.com#x@evil.com/", L"b.com", L"b.com"},
    {L"http://a.b.com/path?next=http://evil.com@x.org/", L"b.com", L"b.com"},
    {L"http://a=b.example/", L"a=b.example", L"a=b.example"},
    // Only lower-case schemes are removed: the scheme itself becomes the host.
    {L"HTTP://A.B.COM/x", L"HTTP", L"HTTP"},
    {L"http://WWW.EXAMPLE.COM/", L"EXAMPLE.COM", L"EXAMPLE.COM"},
    // User info goes up to its last "@": the cookies belong to the host the link goes to.
    {L"https://user:pw@a.b.com/", L"b.com", L"b.com"},
    {L"http://user@a.b.com/", L"b.com", L"b.com"},
    {L"http://victim.com:x@evil-host.com/f.zip", L"evil-host.com", L"evil-host.com"},
    {L"http://a@b:c@www.target.org:8080/", L"target.org", L"target.org"},
    {L"http://victim.com@evil.net", L"evil.net", L"evil.net"},
    {L"http://a.b.com./", L"b.com.", L"b.com."},
    {L"http://192.168.1.10:80/", L"192.168.1.10", L"192.168.1.10"},
    {L"http://[::1]:8080/", L"[::1]", L"[__1]"},
    {L"http://[2001:db8::1]/x", L"[2001:db8::1]", L"[2001_db8__1]"},
    {L"http://b\u00FCcher.example.com/", L"example.com", L"example.com"},
    {L"https://\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444/", L"\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444",
     L"\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444"},
    {L"www.gov.go", L"www.gov.go", L"www.gov.go"},  // ".go" is first found inside ".gov"
    {L"", L"", L""},
    {L"http://", L"", L""},
    {L"https:///path", L"", L""},
    // Names that could leave the cookie folder or name a device stay inside it.
    {L"http://../", L"..", L".."},
    {L"a\\..\\..\\evil", L"a\\..\\..\\evil", L"a_.._.._evil"},
    {L"http://a|b*c<d>e\".com/", L"a|b*c<d>e\".com", L"a_b_c_d_e_.com"},
    {L"c:\\windows\\x", L"c", L"c"},
    {L"http://con/", L"con", L"_con"},
    {L"http://nul.com/", L"nul.com", L"_nul.com"},
    {L"http://x.com1.net/", L"com1.net", L"_com1.net"},
    {L"http://console.com/", L"console.com", L"console.com"},
    {L"tab\there.com", L"tab\there.com", L"tab_here.com"},
};

class RegistrableDomainOf : public ::testing::TestWithParam<DomainCase> {};

// Each row checks both steps in order: the domain from the URL, then MakeFileSafe applied to that
// domain.
TEST_P(RegistrableDomainOf, TheUrlAndItsFileName) {
  const DomainCase& c = GetParam();
  const std::wstring domain = RegistrableDomain(c.url);
  EXPECT_EQ(domain, c.domain);
  EXPECT_EQ(MakeFileSafe(domain), c.fileName);
}

// RowIdentifier builds each test's name from the row index and the URL, so URLs holding characters
// that gtest names cannot take still give distinct names.
INSTANTIATE_TEST_SUITE_P(Urls, RegistrableDomainOf, ::testing::ValuesIn(kDomainCases),
                         [](const ::testing::TestParamInfo<DomainCase>& info) {
                           return test::RowIdentifier(info.index, std::wstring_view(info.param.url));
                         });

// IsCommonSuffix needs the leading dot and an exact match, but ignores case, as ".CO" and ".Net"
// pass.
TEST(RegistrableDomain, CommonSuffixesAndDotPositions) {
  for (const wchar_t* s : {L".com", L".CO", L".org", L".Net", L".gov", L".go", L".biz", L".mil"})
    EXPECT_TRUE(IsCommonSuffix(s));
  for (const wchar_t* s : {L"", L".uk", L"com", L".comm", L".c"}) EXPECT_FALSE(IsCommonSuffix(s));
  // NthDotFromEnd gives the index of the nth dot counted from the end: in "a.b.c" the last dot is
  // at 4 and the one before it at 2; with no such dot it gives 0, as it does for the empty string.
  EXPECT_EQ(NthDotFromEnd(L"a.b.c", 1), 4u);
  EXPECT_EQ(NthDotFromEnd(L"a.b.c", 2), 2u);
  EXPECT_EQ(NthDotFromEnd(L"a.b.c", 3), 0u);
  EXPECT_EQ(NthDotFromEnd(L"", 1), 0u);
}

// An "=" anywhere in the path, or a length of 260 or more, stops the write; 259 characters still
// pass.
TEST(CookiePaths, EqualsSignsAndOverlongPathsAreNotWritten) {
  EXPECT_TRUE(IsWritableCookiePath(L"C:\\t\\QAV\\cookies\\b.com.dat"));
  EXPECT_FALSE(IsWritableCookiePath(L"C:\\t\\QAV\\cookies\\a=b.example.dat"));
  EXPECT_TRUE(IsWritableCookiePath(std::wstring(259, L'p')));
  EXPECT_FALSE(IsWritableCookiePath(std::wstring(260, L'p')));
}

// Each control character below 0x20 and each of the nine reserved characters becomes "_", giving
// two and nine underscores here; DEL and é stay.
TEST(MakeFileSafe, ReplacesControlAndReservedCharacters) {
  EXPECT_EQ(MakeFileSafe(std::wstring(L"a\x01\x1F b") + L"\"*/:<>?\\|" + L"\x7F\u00E9"),
            std::wstring(L"a__ b_________\x7F\u00E9"));
  // Device names get a leading "_" even with an extension or a trailing blank, and in any case;
  // "com10" is no device name and stays.
  EXPECT_EQ(MakeFileSafe(L"LPT9.example"), L"_LPT9.example");
  EXPECT_EQ(MakeFileSafe(L"aux "), L"_aux ");
  EXPECT_EQ(MakeFileSafe(L"com10"), L"com10");
}

struct NormaliseCase {
  std::wstring list;
  std::wstring normalised;
};

// Names compare without regard to case and keep their first spelling ("A=1; a=2" gives "A=2"). An
// entry whose last value is empty is dropped. An attribute block ends at the first ";", so "{p=1"
// has no name and "q}a=1" becomes an entry of its own.
const NormaliseCase kNormaliseCases[] = {
    {L"a=1; b=2; a=3", L"a=3; b=2"},
    {L"A=1; a=2", L"A=2"},
    {L"{x}a=1;b=", L"{x}a=1"},
    {L"=5; c", L""},
    {L"s=x=y", L"s=x=y"},
    {L"{p=1;q}a=1", L"q}a=1"},
    {L" a = 1 ", L"a = 1"},
    {L"\t\x01" L"a=1\r\n", L"a=1"},
    {L";;;a=1;;", L"a=1"},
    {L"", L""},
    {L"a=1; b=; a=", L""},
    {L"{secure}a=1; {httponly}a=2", L"{httponly}a=2"},
    {L"x=1; y=2; X=3", L"x=3; y=2"},
    {L"{unterminated=1", L""},
    {L"{}a=1", L"{}a=1"},
    {L"a=\"quoted;value\"", L"a=\"quoted"},
    {L"sid=42; theme=dark", L"sid=42; theme=dark"},
};

class NormalisedCookieList : public ::testing::TestWithParam<NormaliseCase> {};

// Each row's list is normalised in one call and compared with its expected text.
TEST_P(NormalisedCookieList, OneEntryPerNameTheLastValueWins) {
  EXPECT_EQ(NormaliseCookieList(GetParam().list), GetParam().normalised);
}

INSTANTIATE_TEST_SUITE_P(Lists, NormalisedCookieList, ::testing::ValuesIn(kNormaliseCases),
                         [](const ::testing::TestParamInfo<NormaliseCase>& info) {
                           return test::RowIdentifier(info.index, std::wstring_view(info.param.list));
                         });

TEST(NormaliseCookieList, LongListsGiveWhatTheRuleWrittenPlainlyGives) {
  // Many names (past every size the name index grows through), repeats in
  // other cases, attribute blocks, names without values, empty entries.
  std::wstring list;
  for (int i = 0; i < 5000; ++i) {
    // n runs from 0 to 1499, so 5000 entries revisit each name several times, in either spelling.
    const int n = i * 7919 % 1500;
    if (i % 11 == 0) list += L"{secure}";
    list += (i % 3 ? L"Name" : L"nAME") + std::to_wstring(n);
    // Every 13th entry has no "=" at all, and every 17th has a second "=" inside its value.
    if (i % 13 != 0) list += L"=v" + std::to_wstring(i) + (i % 17 == 0 ? L"=x" : L"");
    // Every 19th entry is followed by an empty one.
    list += i % 19 == 0 ? L";;" : L"; ";
  }
  const std::wstring normalised = NormaliseCookieList(list);
  // The reference does the same work by linear scans, so any gap in the fast name index shows up
  // as a difference.
  EXPECT_EQ(normalised, test::ReferenceNormalise(list));
  // Normalising again changes nothing: the output is already in normal form.
  EXPECT_EQ(NormaliseCookieList(normalised), normalised);
  // Name 0 first appears at i = 0 spelled "nAME" and without a value; the entry created then keeps
  // that spelling when later values arrive.
  EXPECT_NE(normalised.find(L"nAME0="), std::wstring::npos);  // the first spelling stays
}

// FetchToken returns the text before the first delimiter and leaves the text after it; with no
// delimiter it returns everything and empties the input.
TEST(FetchToken, CutsAtTheFirstDelimiter) {
  std::wstring s = L"a;b;c";
  EXPECT_EQ(FetchToken(s, L";"), L"a");
  EXPECT_EQ(s, L"b;c");
  std::wstring t = L"abc";
  EXPECT_EQ(FetchToken(t, L";"), L"abc");
  EXPECT_EQ(t, L"");
  EXPECT_EQ(TrimControl(L"\x01 \t a b \r\n"), L"a b");
}

}  // namespace
}  // namespace qav
