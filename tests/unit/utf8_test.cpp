// The decoder (src/utf8.cpp): each class of malformed input (stray and
// never-valid bytes, overlong forms, surrogates, code points above
// U+10FFFF, truncated and broken sequences) dropped and nothing else, the
// byte that breaks a sequence starting the next; and a malformed or a
// multi-byte character seen at every offset of a long ASCII run.
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "utf8.hpp"

namespace {

struct DecodeCase {
  const char* name;
  std::string in;
  std::string out;
};

// Names, not bytes, in test listings.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }


const DecodeCase decode_cases[] = {
    {"empty", "", ""},
    {"ascii_and_line_ends_kept", "STATE : 4  RUNNING\r\n\t x", "STATE : 4  RUNNING\r\n\t x"},
    {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"every_length_kept", "\x41\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\x41\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"range_ends_kept", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"stray_continuation", "a\x80\xBF" "b", "ab"},
    {"never_valid_bytes", "a\xC0\xC1\xF5\xF8\xFE\xFF" "b", "ab"},
    {"overlong_two_byte", "a\xC0\xAF" "b", "ab"},
    {"overlong_three_byte", "a\xE0\x80\xAF" "b", "ab"},
    {"overlong_four_byte", "a\xF0\x80\x80\xAF" "b", "ab"},
    {"surrogate", "a\xED\xA0\x80\xED\xBF\xBF" "b", "ab"},
    {"above_max", "a\xF4\x90\x80\x80" "b", "ab"},
    {"truncated_at_end", "a\xE2\x82", "a"},
    {"truncated_by_ascii", "\xE2\x82" "A\xF0\x9F" "B", "AB"},
    // The byte that breaks a sequence starts the next one.
    {"broken_by_lead", "\xE2\xC3\xA9", "\xC3\xA9"},
    {"broken_by_four_byte_lead", "\xF0\x9F\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    // What the restart decision hinges on.
    {"invalid_byte_inside_word", "RUNN\xFFING", "RUNNING"},
    {"valid_char_inside_word", "RUNN\xC3\xA9ING", "RUNN\xC3\xA9ING"},
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, DropsExactlyTheMalformedBytes) {
  EXPECT_EQ(vnc::decode_utf8(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Utf8, Decode, testing::ValuesIn(decode_cases),
                         [](const auto& param) { return param.param.name; });

// ASCII is skipped several bytes at a time: a bad or a multi-byte
// character must be seen wherever it falls in a step, and the text after
// a dropped byte moved down exactly once.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (const std::string_view p : parts) s.append(p);
  return s;
}

TEST(Utf8, FindsBytesAtEveryOffsetOfALongAsciiRun) {
  for (std::size_t k = 0; k <= 70; ++k) {
    const std::string a(k, 'a');
    const std::string b(70 - k, 'b');
    std::string text = joined({a, "\xFF", b, "\xC3\xA9", a, "\xE2\x82", b});
    vnc::decode_utf8_in_place(text);
    EXPECT_EQ(text, joined({a, b, "\xC3\xA9", a, b})) << "offset " << k;
  }
}

}  // namespace
