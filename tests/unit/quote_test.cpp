#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kalvorn {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(Quote, Table) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"'", R"("'")"},
      {"\n", R"("\n")"},
      {"8080\n", R"("8080\n")"},
      {" 8080", R"(" 8080")"},
      {"\t", R"("\t")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00"sv, R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x1f", R"("\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"~", R"("~")"},
      // Bytes that are not valid UTF-8 go out one at a time.
      {"\xff", R"("\xff")"},
      {"a\xfe\xff" "b", R"("a\xfe\xffb")"},
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},                           // é cut short
      {"\xe6\x97", R"("\xe6\x97")"},                   // 日 cut short
      {"\xe6\x97" "a", R"("\xe6\x97a")"},
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},           // emoji cut short
      {"\xc0\x80", R"("\xc0\x80")"},                   // overlong NUL
      {"\xc1\xbf", R"("\xc1\xbf")"},                   // overlong DEL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},           // overlong '/'
      {"\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},   // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // U+D800
      {"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},           // U+DFFF
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      // Printable characters are copied, whatever their script.
      {"\xc3\xa9", "\"\xc3\xa9\""},                    // é
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"e\xcc\x81", "\"e\xcc\x81\""},                  // e + combining acute (Mn)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // U+1F600
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\""},  // thumbs up, skin tone
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // U+FFFD itself is printable
      {"\xed\x9f\xbf", R"("\ud7ff")"},                 // U+D7FF, unassigned
      // Non-printable runes.
      {"\xc2\x80", R"("\u0080")"},                     // C1 control
      {"\xc2\x85", R"("\u0085")"},                     // NEL
      {"\xc2\xa0", R"("\u00a0")"},                     // no-break space
      {"\xc2\xad", R"("\u00ad")"},                     // soft hyphen (Cf)
      {"\xcd\xb8", R"("\u0378")"},                     // unassigned
      {"\xe2\x80\x8b", R"("\u200b")"},                 // zero width space (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},                 // line separator (Zl)
      {"\xe2\x80\xa9", R"("\u2029")"},                 // paragraph separator (Zp)
      {"\xe3\x80\x80", R"("\u3000")"},                 // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},                 // private use (Co)
      {"\xef\xbb\xbf", R"("\ufeff")"},                 // byte order mark (Cf)
      {"\xef\xbf\xbf", R"("\uffff")"},                 // noncharacter
      {"\xf1\x80\x80\x80", R"("\U00040000")"},         // unassigned, plane 4
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},         // language tag (Cf)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},         // private use, plane 15
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"port=\xc2\xa0" "80\xff\n", R"("port=\u00a080\xff\n")"},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
}

TEST(Quote, EveryAsciiByte) {
  for (int b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    const std::string got = Quote(std::string_view(&c, 1));
    if (c == '"' || c == '\\') {
      EXPECT_EQ(got, std::string("\"\\") + c + "\"");
    } else if (b >= 0x20 && b < 0x7f) {
      EXPECT_EQ(got, std::string("\"") + c + "\"");
    } else {
      EXPECT_EQ(got.front(), '"');
      EXPECT_EQ(got[1], '\\') << b;
      EXPECT_EQ(got.back(), '"');
    }
  }
}

TEST(IsPrint, Ascii) {
  EXPECT_FALSE(IsPrint(0x00));
  EXPECT_FALSE(IsPrint(0x1f));
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'a'));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_FALSE(IsPrint(0x7f));
}

TEST(IsPrint, BeyondAscii) {
  EXPECT_FALSE(IsPrint(0x80));
  EXPECT_FALSE(IsPrint(0x9f));
  EXPECT_FALSE(IsPrint(0xa0));     // Zs
  EXPECT_TRUE(IsPrint(0xa1));      // Po
  EXPECT_FALSE(IsPrint(0xad));     // Cf
  EXPECT_TRUE(IsPrint(0xe9));      // Ll
  EXPECT_TRUE(IsPrint(0x301));     // Mn
  EXPECT_FALSE(IsPrint(0x378));    // Cn
  EXPECT_TRUE(IsPrint(0x663));     // Nd
  EXPECT_FALSE(IsPrint(0x1680));   // Zs
  EXPECT_FALSE(IsPrint(0x2000));   // Zs
  EXPECT_FALSE(IsPrint(0x200b));   // Cf
  EXPECT_FALSE(IsPrint(0x2028));   // Zl
  EXPECT_FALSE(IsPrint(0x2029));   // Zp
  EXPECT_FALSE(IsPrint(0x202f));   // Zs
  EXPECT_TRUE(IsPrint(0x20ac));    // Sc
  EXPECT_FALSE(IsPrint(0x3000));   // Zs
  EXPECT_TRUE(IsPrint(0x65e5));    // Lo
  EXPECT_FALSE(IsPrint(0xd800));   // Cs
  EXPECT_FALSE(IsPrint(0xdfff));   // Cs
  EXPECT_FALSE(IsPrint(0xe000));   // Co
  EXPECT_FALSE(IsPrint(0xfeff));   // Cf
  EXPECT_TRUE(IsPrint(0xfffd));    // So
  EXPECT_FALSE(IsPrint(0xfffe));   // Cn
  EXPECT_FALSE(IsPrint(0xffff));   // Cn
  EXPECT_TRUE(IsPrint(0x10000));   // Lo, first above the BMP
  EXPECT_TRUE(IsPrint(0x1f600));   // So
  EXPECT_TRUE(IsPrint(0x20000));   // Lo
  EXPECT_FALSE(IsPrint(0x40000));  // Cn
  EXPECT_FALSE(IsPrint(0xe0001));  // Cf
  EXPECT_TRUE(IsPrint(0xe0100));   // Mn
  EXPECT_FALSE(IsPrint(0xf0000));  // Co
  EXPECT_FALSE(IsPrint(0x10ffff)); // Co
  EXPECT_FALSE(IsPrint(0x110000));
  EXPECT_FALSE(IsPrint(0xffffffff));
}

}  // namespace
}  // namespace kalvorn
