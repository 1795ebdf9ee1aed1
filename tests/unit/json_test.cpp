/*
 * Pins down the JSON reader and writer: which texts are valid, how they are compacted and escaped,
 * how top-level members are split out and decoded, and how integers and field names are read. Most
 * groups are tables of named cases run through one parameterised test body, so a new case is
 * usually a single row. Functions that overlap are held to the same answer: Valid, Compact and
 * ReadTop accept the same inputs, IsCompact agrees with Compact, and ReadMembers agrees with
 * ReadTop. Output tests often start from a non-empty string or vector, which shows whether a call
 * appends, clears or leaves its target alone.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>
#include <vector>

namespace kalvorn::json {
namespace {

using namespace std::string_literals;

// Wraps inner in depth arrays, so nested(2, "1") is [[1]]. The depth must not be negative, because
// the cast to size_t would turn it into a huge length.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(size_t(depth), '[') + std::string(inner) + std::string(size_t(depth), ']');
}

// Object counterpart of nested: depth 2 gives {"a":{"a":1}}. The innermost 1 is needed because a
// key without a value would be invalid at any depth.
std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(size_t(depth), '}');
  return s;
}

// ---- Valid ----

struct ValidCase {
  // Also becomes the test name through the lambda at the end of the table, so it must be unique
  // and use just letters, digits and underscores.
  std::string name;
  std::string in;
  bool valid;
};
// Named cases print by name; the default byte dump would read struct padding.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class ValidTest : public ::testing::TestWithParam<ValidCase> {};

// Runs three entry points on the same text, so they cannot drift apart on what counts as valid. A
// refused input must also leave the output of Compact as it was, hence the "keep" marker.
TEST_P(ValidTest, Grammar) {
  const auto& c = GetParam();
  EXPECT_EQ(Valid(c.in), c.valid) << c.in;
  std::string out = "keep";
  EXPECT_EQ(Compact(out, c.in, Escape::None), c.valid);
  if (!c.valid) {
    EXPECT_EQ(out, "keep");
  }
  std::vector<Member> members;
  EXPECT_EQ(ReadTop(c.in, members).has_value(), c.valid);
}

// Validity here is about grammar, not meaning. A number far outside the range of a double passes,
// as do duplicate keys, lone surrogate escapes and string bytes that are not UTF-8. Raw control
// bytes below 0x20 fail, but 0x7f passes. RawNul needs the s suffix, since a plain literal would
// end at the NUL and test a different input. The depth rows sit on both sides of kMaxDepth, for
// arrays and objects separately.
INSTANTIATE_TEST_SUITE_P(
    Json, ValidTest,
    ::testing::Values(
        ValidCase{"Empty", "", false},
        ValidCase{"SpaceOnly", " \t\r\n", false},
        ValidCase{"Null", "null", true},
        ValidCase{"True", "true", true},
        ValidCase{"False", "false", true},
        ValidCase{"TruePrefix", "tru", false},
        ValidCase{"TrueCaps", "True", false},
        ValidCase{"NullTrailing", "nulll", false},
        ValidCase{"SurroundingSpace", " \t\r\n{} \t\r\n", true},
        ValidCase{"FormFeedIsNotSpace", "\f{}", false},
        ValidCase{"VerticalTabIsNotSpace", "{}\v", false},
        ValidCase{"NbspIsNotSpace", "\xC2\xA0{}", false},
        ValidCase{"Bom", "\xEF\xBB\xBF{}", false},
        ValidCase{"TwoValues", "{}{}", false},
        ValidCase{"TwoNumbers", "1 2", false},
        ValidCase{"TwoObjectsOnLines", "{\"a\":1}\n{\"b\":2}\n", false},
        ValidCase{"Zero", "0", true},
        ValidCase{"MinusZero", "-0", true},
        ValidCase{"Int", "123", true},
        ValidCase{"NegInt", "-123", true},
        ValidCase{"Fraction", "1.5", true},
        ValidCase{"ZeroFraction", "0.0", true},
        ValidCase{"Exp", "1e5", true},
        ValidCase{"ExpCaps", "1E5", true},
        ValidCase{"ExpPlus", "1e+5", true},
        ValidCase{"ExpMinus", "-1.25E-05", true},
        ValidCase{"HugeNumber", "123456789012345678901234567890e999999", true},
        ValidCase{"LeadingZero", "01", false},
        ValidCase{"NegLeadingZero", "-01", false},
        ValidCase{"TrailingDot", "1.", false},
        ValidCase{"LeadingDot", ".5", false},
        ValidCase{"MinusOnly", "-", false},
        ValidCase{"MinusSpace", "- 1", false},
        ValidCase{"ExpNoDigits", "1e", false},
        ValidCase{"ExpSignNoDigits", "1e+", false},
        ValidCase{"DotExp", "1.e5", false},
        ValidCase{"Plus", "+1", false},
        ValidCase{"Hex", "0x10", false},
        ValidCase{"NaN", "NaN", false},
        ValidCase{"Infinity", "-Infinity", false},
        ValidCase{"DoubleMinus", "--1", false},
        ValidCase{"NumberInArray", "[1,-0.5e3,0]", true},
        ValidCase{"LeadingZeroInArray", "[01]", false},
        ValidCase{"String", "\"abc\"", true},
        ValidCase{"EmptyString", "\"\"", true},
        ValidCase{"Unterminated", "\"abc", false},
        ValidCase{"AllEscapes", R"("\" \\ \/ \b \f \n \r \t \u0041 \uD800 \udfff \uABCD")", true},
        ValidCase{"BadEscape", R"("\a")", false},
        ValidCase{"EscapedQuoteUnterminated", R"("\")", false},
        ValidCase{"ShortUnicode", R"("\u12")", false},
        ValidCase{"BadHexUnicode", R"("\u12G4")", false},
        ValidCase{"UpperU", R"("\U0041")", false},
        ValidCase{"EscapeAtEnd", "\"\\", false},
        ValidCase{"RawTab", "\"a\tb\"", false},
        ValidCase{"RawNewline", "\"a\nb\"", false},
        ValidCase{"RawNul", "\"a\0b\""s, false},
        ValidCase{"Raw1F", "\"\x1f\"", false},
        ValidCase{"RawDel", "\"\x7f\"", true},
        ValidCase{"InvalidUtf8", "\"\xff\xfe\xc0\x80\xed\xa0\x80\"", true},
        ValidCase{"EmptyArray", "[]", true},
        ValidCase{"EmptyObject", "{}", true},
        ValidCase{"SpacedEmpty", "[ ]", true},
        ValidCase{"TrailingCommaArray", "[1,]", false},
        ValidCase{"TrailingCommaObject", "{\"a\":1,}", false},
        ValidCase{"LeadingComma", "[,1]", false},
        ValidCase{"MissingColon", "{\"a\" 1}", false},
        ValidCase{"MissingValue", "{\"a\":}", false},
        ValidCase{"NumberKey", "{1:2}", false},
        ValidCase{"SingleQuotes", "{'a':1}", false},
        ValidCase{"Unclosed", "[1,2", false},
        ValidCase{"UnclosedObject", "{\"a\":1", false},
        ValidCase{"Mismatched", "[}", false},
        ValidCase{"MismatchedObject", "{\"a\":1]", false},
        ValidCase{"ExtraClose", "[]]", false},
        ValidCase{"DuplicateKeys", "{\"a\":1,\"a\":2}", true},
        ValidCase{"Depth10000", nested(kMaxDepth), true},
        ValidCase{"Depth10001", nested(kMaxDepth + 1), false},
        ValidCase{"ObjectDepth10000", nestedObjects(kMaxDepth), true},
        ValidCase{"ObjectDepth10001", nestedObjects(kMaxDepth + 1), false},
        ValidCase{"Mixed", R"({"a":[1,{"b":null,"c":[true,false]},"x"],"d":{}})", true}),
    [](const auto& p) { return p.param.name; });

// Goes ten times past the depth limit, where a parser that recursed without a bound could exhaust
// the stack. The error must mention depth, which shows that the limit stopped the parse and not
// some other fault in the text.
TEST(JsonValid, DeepNestingDoesNotCrash) {
  std::string deep = nested(100000);
  EXPECT_FALSE(Valid(deep));
  std::string out;
  EXPECT_FALSE(Compact(out, deep, Escape::HTML));
  EXPECT_TRUE(out.empty());
  std::vector<Member> members;
  auto r = ReadTop(deep, members);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("depth"), std::string::npos);

  // Without closing brackets the text is invalid anyway; the point is that a long run of openers
  // is refused as calmly as a balanced one.
  std::string unclosed(100000, '[');
  EXPECT_FALSE(Valid(unclosed));
  std::string objects = nestedObjects(100000);
  EXPECT_FALSE(Valid(objects));
}

// ---- Compact ----

struct CompactCase {
  // Names the case in test output. The same input is compacted twice, once for each escape mode,
  // and compared with none and html.
  std::string name;
  std::string in;
  std::string none;  // expected with Escape::None
  std::string html;  // expected with Escape::HTML
};
void PrintTo(const CompactCase& c, std::ostream* os) { *os << c.name; }

class CompactTest : public ::testing::TestWithParam<CompactCase> {};

// The prefix proves that Compact appends and does not overwrite. It is set again before the second
// call so that each mode is judged alone.
TEST_P(CompactTest, Output) {
  const auto& c = GetParam();
  std::string out = "prefix:";
  ASSERT_TRUE(Compact(out, c.in, Escape::None));
  EXPECT_EQ(out, "prefix:" + c.none);
  out = "prefix:";
  ASSERT_TRUE(Compact(out, c.in, Escape::HTML));
  EXPECT_EQ(out, "prefix:" + c.html);
}

// White space goes only when it is outside strings, and numbers and existing escapes keep their
// spelling: 1E+2 stays 1E+2 and \/ stays \/. HTML mode additionally rewrites <, >, & and the
// separators U+2028 and U+2029, in keys as well as values. OtherE2Kept has sequences that share
// the first byte, or the first two bytes, of those separators, so matching on a prefix would
// corrupt them. Invalid UTF-8 is copied through unchanged. The long rows put content well beyond
// short runs of input.
INSTANTIATE_TEST_SUITE_P(
    Json, CompactTest,
    ::testing::Values(
        CompactCase{"Scalar", " 1 ", "1", "1"},
        CompactCase{"Pretty", "{\n  \"a\": [ 1, 2 ],\r\n\t\"b\" : { \"c\" : null }\n}\n",
                    R"({"a":[1,2],"b":{"c":null}})", R"({"a":[1,2],"b":{"c":null}})"},
        CompactCase{"SpaceInsideStringKept", "{ \"a b\" : \" x  y \" }", R"({"a b":" x  y "})",
                    R"({"a b":" x  y "})"},
        CompactCase{"EscapesKept", R"([ "\n\u00e9\/\"\\", "\uD800" ])", R"(["\n\u00e9\/\"\\","\uD800"])",
                    R"(["\n\u00e9\/\"\\","\uD800"])"},
        CompactCase{"NumbersKept", "[ -0.0 , 1E+2 , 10e-1 ]", "[-0.0,1E+2,10e-1]", "[-0.0,1E+2,10e-1]"},
        CompactCase{"LongNumbers", "[ 123456789012345678901234567890.5e-10 , -98765432109876543210 ]",
                    "[123456789012345678901234567890.5e-10,-98765432109876543210]",
                    "[123456789012345678901234567890.5e-10,-98765432109876543210]"},
        CompactCase{"NumberAtEnd", "\n 12345678901234567890 \n", "12345678901234567890", "12345678901234567890"},
        CompactCase{"DuplicatesKept", R"({"a":1, "a":2})", R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
        CompactCase{"Html", R"({"t": "<b>&</b>"})", R"({"t":"<b>&</b>"})",
                    R"({"t":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
        CompactCase{"HtmlInKey", R"({"<": 1})", R"({"<":1})", R"({"\u003c":1})"},
        CompactCase{"LineSeparators", "\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"",
                    "\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"", R"("a\u2028b\u2029c")"},
        CompactCase{"OtherE2Kept", "\"\xE2\x80\xAA\xE2\x82\xAC\xE2\"", "\"\xE2\x80\xAA\xE2\x82\xAC\xE2\"",
                    "\"\xE2\x80\xAA\xE2\x82\xAC\xE2\""},
        CompactCase{"InvalidUtf8Kept", "[ \"\xff\xc0\x80\xed\xa0\x80\" ]", "[\"\xff\xc0\x80\xed\xa0\x80\"]",
                    "[\"\xff\xc0\x80\xed\xa0\x80\"]"},
        CompactCase{"DelKept", "\"\x7f\"", "\"\x7f\"", "\"\x7f\""},
        CompactCase{"LongString",
                    "[ \"" + std::string(100, 'x') + "<" + std::string(40, 'y') + "\" ]",
                    "[\"" + std::string(100, 'x') + "<" + std::string(40, 'y') + "\"]",
                    "[\"" + std::string(100, 'x') + "\\u003c" + std::string(40, 'y') + "\"]"},
        CompactCase{"ManyHtml", "\"" + std::string(64, '&') + "\"",
                    "\"" + std::string(64, '&') + "\"", [] {
                      // Each & grows from one byte to six, so 64 of them become 384 bytes between
                      // the quotes. Output in HTML mode can therefore be far longer than the
                      // input.
                      std::string s = "\"";
                      for (int i = 0; i < 64; ++i) s += "\\u0026";
                      return s + "\"";
                    }()},
        CompactCase{"LongIndent", "{" + std::string(50, ' ') + "\"k\"" + std::string(33, '\n') + ":" +
                                      std::string(70, '\t') + "true" + std::string(17, ' ') + "}",
                    R"({"k":true})", R"({"k":true})"}),
    [](const auto& p) { return p.param.name; });

// Some of these go wrong late: in "{} {}" a full value has already been read when the second one
// appears. Nothing from that good part may remain in the output, in either mode.
TEST(JsonCompact, InvalidLeavesOutputAlone) {
  for (std::string_view in : {"", " ", "{} {}", "[1,]", "\"<\" x", "\"a\nb\""}) {
    for (Escape esc : {Escape::None, Escape::HTML}) {
      std::string out = "abc";
      EXPECT_FALSE(Compact(out, in, esc)) << in;
      EXPECT_EQ(out, "abc");
    }
  }
}

// A number inside the deepest array adds no level, so kMaxDepth arrays around 1 are still
// accepted. One more array is refused without touching the output.
TEST(JsonCompact, Depth10001KeepsOutput) {
  std::string out = "x";
  EXPECT_FALSE(Compact(out, nested(kMaxDepth + 1), Escape::None));
  EXPECT_EQ(out, "x");
  EXPECT_TRUE(Compact(out, " " + nested(kMaxDepth, "1") + " ", Escape::None));
  EXPECT_EQ(out, "x" + nested(kMaxDepth, "1"));
}

// The input is a view into the very string being appended to. Growing that string may move its
// buffer, so Compact must not depend on the view staying valid while it writes. The nine original
// characters remain and [1,2] follows them.
TEST(JsonCompact, InputInsideOutput) {
  std::string out = "[ 1 , 2 ]";
  ASSERT_TRUE(Compact(out, std::string_view(out), Escape::HTML));
  EXPECT_EQ(out, "[ 1 , 2 ][1,2]");
}

// ---- AppendString ----

struct StringCase {
  // Serves as the test name, as in the other tables.
  std::string name;
  std::string in;
  std::string want;  // without the quotes
};
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class AppendStringTest : public ::testing::TestWithParam<StringCase> {};

// The leading x checks that AppendString adds to the string. Dropping it with substr(1) leaves the
// quoted literal by itself, ready for Valid.
TEST_P(AppendStringTest, Escapes) {
  const auto& c = GetParam();
  std::string out = "x";
  AppendString(out, c.in);
  EXPECT_EQ(out, "x\"" + c.want + "\"");
  // What the writer produces always reads back.
  EXPECT_TRUE(Valid(out.substr(1)));
}

INSTANTIATE_TEST_SUITE_P(
    Json, AppendStringTest,
    ::testing::Values(
        StringCase{"Empty", "", ""},
        StringCase{"Plain", "hello world", "hello world"},
        StringCase{"QuoteBackslash", "a\"b\\c", R"(a\"b\\c)"},
        StringCase{"Slash", "a/b", "a/b"},
        StringCase{"NamedControls", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
        StringCase{"Nul", "\0"s, R"(\u0000)"},
        StringCase{"OtherControls", "\x01\x07\x0b\x0e\x1b\x1f", R"(\u0001\u0007\u000b\u000e\u001b\u001f)"},
        StringCase{"Html", "<a&b>", R"(\u003ca\u0026b\u003e)"},
        StringCase{"Del", "\x7f", "\x7f"},
        StringCase{"Space", " ", " "},
        StringCase{"TwoByte", "\xC3\xA9", "\xC3\xA9"},
        StringCase{"ThreeByte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        StringCase{"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        StringCase{"MaxCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        StringCase{"LineSeparator", "a\xE2\x80\xA8" "b", R"(a\u2028b)"},
        StringCase{"ParagraphSeparator", "\xE2\x80\xA9", R"(\u2029)"},
        StringCase{"NextToSeparators", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
        StringCase{"Ff", "\xff", R"(\ufffd)"},
        StringCase{"Fe", "a\xfe" "b", R"(a\ufffdb)"},
        StringCase{"StrayContinuation", "\x80\xbf", R"(\ufffd\ufffd)"},
        StringCase{"OverlongTwo", "\xC0\xAF", R"(\ufffd\ufffd)"},
        StringCase{"OverlongC1", "\xC1\xBF", R"(\ufffd\ufffd)"},
        StringCase{"OverlongThree", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
        StringCase{"OverlongFour", "\xF0\x80\x80\xAF", R"(\ufffd\ufffd\ufffd\ufffd)"},
        StringCase{"Surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
        StringCase{"LowSurrogate", "\xED\xBF\xBF", R"(\ufffd\ufffd\ufffd)"},
        StringCase{"LastBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        StringCase{"AboveMax", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        StringCase{"F5", "\xF5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        StringCase{"TruncatedAtEnd", "a\xE2\x82", R"(a\ufffd\ufffd)"},
        StringCase{"TruncatedBeforeAscii", "\xE2\x82" "a", R"(\ufffd\ufffda)"},
        StringCase{"TruncatedFour", "\xF0\x9F\x98", R"(\ufffd\ufffd\ufffd)"},
        StringCase{"TruncatedThenValid", "\xC3\xC3\xA9", "\\ufffd\xC3\xA9"},
        StringCase{"BrokenLineSeparator", "\xE2\x80", R"(\ufffd\ufffd)"},
        StringCase{"Bom", "\xEF\xBB\xBF", "\xEF\xBB\xBF"}),
    [](const auto& p) { return p.param.name; });

TEST(JsonAppendString, EveryControlByte) {
  for (int c = 0; c < 0x20; ++c) {
    std::string out;
    AppendString(out, std::string(1, char(c)));
    std::string want;
    switch (c) {
      case '\b': want = "\\b"; break;
      case '\f': want = "\\f"; break;
      case '\n': want = "\\n"; break;
      case '\r': want = "\\r"; break;
      case '\t': want = "\\t"; break;
      default: {
        static const char hex[] = "0123456789abcdef";
        want = "\\u00";
        want += hex[c >> 4];
        want += hex[c & 15];
      }
    }
    EXPECT_EQ(out, "\"" + want + "\"") << c;
  }
}

// ---- Writer ----

TEST(JsonWriter, Compact) {
  // The writer appends to this string through its constructor argument, so the string has to
  // outlive the writer. No commas or colons are written by the caller; they come from the order of
  // the Key, value and EndObject calls.
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.String("x");
  w.Key("b");
  w.Int(1);
  w.Key("c");
  w.Null();
  w.Key("d");
  w.BeginObject();
  w.Key("e");
  w.Int(-2);
  w.Key("f");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.Key("g");
  EXPECT_TRUE(w.Raw(" [ 1 , \"<\" ] "));
  w.EndObject();
  EXPECT_EQ(out, R"({"a":"x","b":1,"c":null,"d":{"e":-2,"f":{}},"g":[1,"\u003c"]})");
}

// An empty object stays {} even with indentation, so the line break has to wait for the first key
// and cannot be written by BeginObject.
TEST(JsonWriter, EmptyObject) {
  for (int indent : {0, 2}) {
    std::string out;
    Writer w(out, indent);
    w.BeginObject();
    w.EndObject();
    EXPECT_EQ(out, "{}");
  }
}

// With an indent, each member gets its own line at depth times indent, and a space follows the
// colon. "port" is three objects deep, so it stands six spaces in. Closing braces return to the
// depth of the key that opened them, and no newline follows the last one.
TEST(JsonWriter, Indented) {
  std::string out;
  Writer w(out, 2);
  w.BeginObject();
  w.Key("cliVersion");
  w.String("0.2.0");
  w.Key("fromEnv");
  w.Null();
  w.Key("fromFile");
  w.BeginObject();
  w.Key("error");
  w.String("open <x>: no such file");
  w.EndObject();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("nested");
  w.BeginObject();
  w.Key("inner");
  w.BeginObject();
  w.Key("port");
  w.Int(4312);
  w.EndObject();
  w.EndObject();
  w.Key("pid");
  w.Int(77);
  w.EndObject();
  EXPECT_EQ(out,
            "{\n"
            "  \"cliVersion\": \"0.2.0\",\n"
            "  \"fromEnv\": null,\n"
            "  \"fromFile\": {\n"
            "    \"error\": \"open \\u003cx\\u003e: no such file\"\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"nested\": {\n"
            "    \"inner\": {\n"
            "      \"port\": 4312\n"
            "    }\n"
            "  },\n"
            "  \"pid\": 77\n"
            "}");
}

// Shows that the width comes from the constructor argument: "b" is two levels deep and gets eight
// spaces.
TEST(JsonWriter, IndentFour) {
  std::string out;
  Writer w(out, 4);
  w.BeginObject();
  w.Key("a");
  w.BeginObject();
  w.Key("b");
  w.Int(1);
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out, "{\n    \"a\": {\n        \"b\": 1\n    }\n}");
}

// INT64_MIN is the awkward bound, because its positive counterpart does not fit in int64_t;
// printing it by negating first would overflow.
TEST(JsonWriter, IntBounds) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("min");
  w.Int(INT64_MIN);
  w.Key("max");
  w.Int(INT64_MAX);
  w.Key("zero");
  w.Int(0);
  w.EndObject();
  EXPECT_EQ(out, R"({"min":-9223372036854775808,"max":9223372036854775807,"zero":0})");
}

TEST(JsonWriter, KeysAndStringsEscaped) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a\"<");
  w.String("l\n\xff\xE2\x80\xA8");
  w.EndObject();
  EXPECT_EQ(out, R"({"a\"\u003c":"l\n\ufffd\u2028"})");
}

// A refused Raw leaves the output ending at the colon and the writer still expecting a value. The
// caller can therefore react to false by writing another value under the same key, as the later
// successful call does.
TEST(JsonWriter, RawInvalidWritesNothing) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("id");
  EXPECT_FALSE(w.Raw("{"));
  EXPECT_EQ(out, R"({"id":)");
  EXPECT_FALSE(w.Raw(""));
  EXPECT_FALSE(w.Raw("1 2"));
  EXPECT_EQ(out, R"({"id":)");
  EXPECT_TRUE(w.Raw("\"a\xE2\x80\xA9\xff\""));
  w.EndObject();
  EXPECT_EQ(out, "{\"id\":\"a\\u2029\xff\"}");
}

// Writes a complete JSON-RPC error reply. The id goes through Raw so that a number stays a number,
// while quotes and the newline in the message are escaped by String.
TEST(JsonWriter, ErrorReplyShape) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  ASSERT_TRUE(w.Raw("7"));
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(-32000);
  w.Key("message");
  w.String("Kalvorn app unreachable: \"x\"\nnext");
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Kalvorn app unreachable: \"x\"\nnext"}})");
}

// ---- ReadTop ----

TEST(JsonReadTop, ObjectMembers) {
  // The stale entry must disappear: ReadTop replaces what the vector held. With eight members
  // expected, one left over would shift every index below.
  std::vector<Member> m = {{"stale", "x"}};
  // Packs the hard parts into one object: an escape inside a key, a repeated key, a nested object
  // with its own spacing, and a string holding an escaped quote and a brace that must not end the
  // value or the object.
  std::string doc = " \n{ \"port\" : 4312 , \"to\\u006ben\": \"abc\",\"obj\":{ \"a\" : [1, 2] },"
                    "\"port\":-1,\"s\":\"x\\\"}\",\"n\":null,\"t\":true,\"arr\":[]}\n ";
  auto r = ReadTop(doc, m);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, Kind::Object);
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0].key, "port");
  EXPECT_EQ(m[0].value, "4312");
  EXPECT_EQ(m[1].key, "token");
  EXPECT_EQ(m[1].value, "\"abc\"");
  EXPECT_EQ(m[2].key, "obj");
  EXPECT_EQ(m[2].value, "{ \"a\" : [1, 2] }");
  // Duplicates are kept in document order; choosing between the two ports is up to the caller.
  EXPECT_EQ(m[3].key, "port");
  EXPECT_EQ(m[3].value, "-1");
  EXPECT_EQ(m[4].value, "\"x\\\"}\"");
  EXPECT_EQ(m[5].value, "null");
  EXPECT_EQ(m[6].value, "true");
  EXPECT_EQ(m[7].value, "[]");
  // KindOf is given the raw text of a value, as ReadTop stores it.
  EXPECT_EQ(KindOf(m[0].value), Kind::Number);
  EXPECT_EQ(KindOf(m[1].value), Kind::String);
  EXPECT_EQ(KindOf(m[2].value), Kind::Object);
  EXPECT_EQ(KindOf(m[5].value), Kind::Null);
  EXPECT_EQ(KindOf(m[6].value), Kind::Bool);
  EXPECT_EQ(KindOf(m[7].value), Kind::Array);
  EXPECT_EQ(KindOf("false"), Kind::Bool);
  // The values point into the document.
  EXPECT_EQ(m[0].value.data(), doc.data() + doc.find("4312"));
}

TEST(JsonReadTop, TopKinds) {
  struct Case {
    std::string doc;
    Kind kind;
  };
  for (const auto& c : std::vector<Case>{{"null", Kind::Null},
                                         {" true ", Kind::Bool},
                                         {"-1.5", Kind::Number},
                                         {"\"s\"", Kind::String},
                                         {"[{\"a\":1}]", Kind::Array},
                                         {"{}", Kind::Object},
                                         {" { } ", Kind::Object}}) {
    // A document that is not an object still succeeds, with its kind as the result. The members
    // must then be empty, not left over from an earlier call.
    std::vector<Member> m = {{"stale", "x"}};
    auto r = ReadTop(c.doc, m);
    ASSERT_TRUE(r.has_value()) << c.doc;
    EXPECT_EQ(*r, c.kind) << c.doc;
    EXPECT_TRUE(m.empty()) << c.doc;
  }
}

// Offsets count bytes from zero and point at the offending one: in {"a" 1} the 1 is at offset 5.
// Input that ends too early has no such byte, so that message carries no offset. Bytes that do not
// print are shown as escapes, such as \xef or \n.
TEST(JsonReadTop, Errors) {
  struct Case {
    std::string doc;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"   ", "unexpected end of JSON input"},
           {"{\"port\":", "unexpected end of JSON input"},
           {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
           {"{} x", "invalid character 'x' after top-level value at offset 3"},
           {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
           {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
           {"[1 2]", "invalid character '2' after array element at offset 3"},
           {"{'a':1}", "invalid character '\\'' looking for beginning of object key string at offset 1"},
           {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2"},
           {"\"\\x\"", "invalid character 'x' in string escape code at offset 2"},
           {"\"\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape at offset 5"},
           {"-x", "invalid character 'x' in numeric literal at offset 1"},
           {"nul!", "invalid character '!' in literal at offset 3"},
       }) {
    std::vector<Member> m;
    auto r = ReadTop(c.doc, m);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  std::vector<Member> m;
  // The first 10000 brackets, at offsets 0 to 9999, are within the limit. The next one exceeds it,
  // which is why the error names offset 10000.
  auto r = ReadTop(nested(kMaxDepth + 1), m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "exceeded max depth at offset 10000");
}

// ---- DecodeString ----

struct DecodeCase {
  // Labels the case; raw below includes the surrounding quotes, while want is the decoded text
  // without them.
  std::string name;
  std::string raw;
  std::string want;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeStringTest : public ::testing::TestWithParam<DecodeCase> {};

// Decoding is tested on valid literals, so the assertion stops a badly written row before it
// reaches DecodeString.
TEST_P(DecodeStringTest, Decodes) {
  const auto& c = GetParam();
  ASSERT_TRUE(Valid(c.raw)) << c.raw;
  EXPECT_EQ(DecodeString(c.raw), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Json, DecodeStringTest,
    ::testing::Values(
        DecodeCase{"Empty", R"("")", ""},
        DecodeCase{"Plain", R"("token")", "token"},
        DecodeCase{"Simple", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        DecodeCase{"Ascii", R"("\u0041\u007a")", "Az"},
        DecodeCase{"Nul", R"("a\u0000b")", "a\0b"s},
        DecodeCase{"TwoByte", R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        DecodeCase{"ThreeByte", R"("\u20ac")", "\xE2\x82\xAC"},
        DecodeCase{"Pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        DecodeCase{"PairUpper", R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x"},
        DecodeCase{"MaxPair", R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        DecodeCase{"LoneHigh", R"("\ud83d")", "\xEF\xBF\xBD"},
        DecodeCase{"LoneHighThenText", R"("\ud83dx")", "\xEF\xBF\xBDx"},
        DecodeCase{"LoneLow", R"("\ude00")", "\xEF\xBF\xBD"},
        DecodeCase{"LowThenHigh", R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"HighThenHighPair", R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        DecodeCase{"HighThenNonSurrogate", R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
        DecodeCase{"HighThenOtherEscape", R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
        DecodeCase{"RawUtf8", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
        DecodeCase{"RawInvalid", "\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
        DecodeCase{"RawSurrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"RawTruncated", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"RawOverlong", "\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"RawDel", "\"\x7f\"", "\x7f"}),
    [](const auto& p) { return p.param.name; });

// ---- ParseInt ----

TEST(JsonParseInt, Cases) {
  // Just plain integers in JSON spelling are accepted; 4312.0 and 1e3 are refused although their
  // values are whole. The overflow rows catch wrapping: 18446744073709551616 is 2^64 and would
  // become 0 in 64 bits, and 99999999999999999999 would become 7766279631452241919, which looks
  // like an ordinary positive number.
  struct Case {
    std::string raw;
    std::optional<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {"0", 0},
           {"-0", 0},
           {"4312", 4312},
           {"-1", -1},
           {"65536", 65536},
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
           {"9223372036854775808", std::nullopt},
           {"-9223372036854775809", std::nullopt},
           {"18446744073709551616", std::nullopt},
           {"99999999999999999999", std::nullopt},
           {"4312.0", std::nullopt},
           {"1e3", std::nullopt},
           {"1E3", std::nullopt},
           {"01", std::nullopt},
           {"-01", std::nullopt},
           {"00", std::nullopt},
           {"", std::nullopt},
           {"-", std::nullopt},
           {"+1", std::nullopt},
           {" 1", std::nullopt},
           {"1 ", std::nullopt},
           {"\"1\"", std::nullopt},
           {"true", std::nullopt},
           {"null", std::nullopt},
       }) {
    EXPECT_EQ(ParseInt(c.raw), c.want) << c.raw;
  }
}

// ---- FoldEqual ----

TEST(JsonFoldEqual, Cases) {
  // Two non-ASCII characters fold to ASCII letters, so equal names can differ in length: "token"
  // spelled with the Kelvin sign takes seven bytes against five. Comparing sizes first would
  // therefore be wrong. The pairs @ and `, and [ and {, differ only in bit 0x20, so setting that
  // bit without checking for a letter would make them equal. The field side is lowercase
  // throughout this table.
  struct Case {
    std::string key;
    std::string field;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"port", "port", true},
           {"Port", "port", true},
           {"PORT", "port", true},
           {"tOkEn", "token", true},
           {"to\xE2\x84\xAA" "en", "token", true},   // Kelvin sign
           {"\xC5\xBF" "ession", "session", true},   // long s
           {"\xC5\xBF" "ESSION", "session", true},
           {"\xE2\x84\xAA", "k", true},
           {"\xE2\x84\xAA", "s", false},
           {"\xC5\xBF", "k", false},
           {"ports", "port", false},
           {"por", "port", false},
           {"", "port", false},
           {"", "", true},
           {"id", "id", true},
           {"ID", "id", true},
           {"Id", "id", true},
           {"i\xC4\xB0", "ii", false},               // dotted capital I does not fold
           {"tok\xC3\xA9n", "token", false},
           {"p@rt", "p`rt", false},                  // '@' and '`' are not letters
           {"[d", "{d", false},
           {"to\xE2\x84", "tok", false},             // broken Kelvin sign
       }) {
    EXPECT_EQ(FoldEqual(c.key, c.field), c.want) << c.key << " vs " << c.field;
  }
}

}  // namespace
}  // namespace kalvorn::json

namespace kalvorn::json {
// IsCompact must be true exactly when Compact without escaping would succeed and change nothing.
TEST(JsonIsCompact, AgreesWithCompact) {
  // The backslash rows test where a string ends. In "a\" b" the quote is escaped, so the space is
  // still inside the string and allowed. In "a\\" the backslashes pair up, the string closes, and
  // the space after it makes the text not compact.
  const char* cases[] = {
      R"({"a":[1,2],"b":"x  y"})", R"({"a": 1})", " 1", "1 ", "\"a\\\" b\"", "\"a\\\\\" ", R"(["\\\\", " "])",
      R"(["\\", 1])", "{\"a\":\"\\u0020\"}", "{\"a\"\n:1}", "{bad", "\"open", "", "[1,\t2]", "\"tab\tin string\"",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    std::string out;
    bool valid = Compact(out, c, Escape::None);
    // The valid flag is needed as well as the comparison: for empty input, out and c are both
    // empty and would compare equal although Compact failed.
    EXPECT_EQ(IsCompact(c), valid && out == c);
  }
}
TEST(ReadMembers, SplitsAValidObjectAsReadTopDoes) {
  for (const char* doc : {R"({})", R"({ "a" : 1 , "b":[1,{"c":"}"}] ,"\u0061":"x\"y" })", R"({"n":null,"o":{"p":{}}})"}) {
    std::vector<Member> top, split;
    ASSERT_TRUE(ReadTop(doc, top)) << doc;
    split.push_back(Member{"stale", "1"});
    ReadMembers(doc, split);
    // Checked fatally, because the loop uses one index for both vectors.
    ASSERT_EQ(split.size(), top.size()) << doc;
    for (size_t i = 0; i < top.size(); ++i) {
      EXPECT_EQ(split[i].key, top[i].key) << doc;
      EXPECT_EQ(split[i].value, top[i].value) << doc;
    }
  }
  // ReadMembers is called without a result to check, so text that is not an object shows up as an
  // empty vector, with the stale entry removed.
  std::vector<Member> none{Member{"stale", "1"}};
  for (const char* doc : {"[1]", "\"s\"", "7", ""}) {
    ReadMembers(doc, none);
    EXPECT_TRUE(none.empty()) << doc;
  }
}

}  // namespace kalvorn::json
