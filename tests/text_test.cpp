// Text from outside made safe: for a terminal (no byte that a terminal acts on) and for JSON
// (always valid UTF-8).
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using common::text::json_string;
using common::text::printable;

// An independent check of UTF-8, by code point: true if `s` is valid and holds no control
// character (C0, DEL or C1) when `noControls`.
bool valid_utf8(const std::string& s, bool noControls) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7Fu >> n);
    for (int k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c >> 6) != 2) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (noControls && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

TEST(Text, EscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string raw, shown, json;
  };
  const Case cases[] = {
      {"LIST", "LIST", "\"LIST\""},
      {"\x1b[2J", "\\x1b[2J", "\"\\u001b[2J\""},
      {std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "\"a\\u0000b\x7f\"" /* DEL is fine in JSON */},
      {"back\\slash \"q\"", "back\\\\slash \"q\"", "\"back\\\\slash \\\"q\\\"\""},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xf0\x9f\x8e\xb5",
       "\"caf\xc3\xa9 \xf0\x9f\x8e\xb5\""},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m",
       "\"\xc2\x9b"
       "31m\""},  // C1 CSI: valid UTF-8, a control
      {"\xff\xfe", "\\xff\\xfe", "\"\\ufffd\\ufffd\""},
      {"\xc0\x80", "\\xc0\\x80", "\"\\ufffd\\ufffd\""},                  // overlong NUL
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
       "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},                    // > U+10FFFF
      {"ab\xe2\x82", "ab\\xe2\\x82", "\"ab\\ufffd\\ufffd\""},  // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printable(c.raw), c.shown);
    EXPECT_EQ(json_string(c.raw), c.json);
    // adpenc's form: the same, except that a backslash stays single.
    std::string single = c.shown;
    for (std::size_t at = 0; (at = single.find("\\\\", at)) != std::string::npos; ++at) {
      single.erase(at, 1);
    }
    EXPECT_EQ(common::text::controls_escaped(c.raw), single);
  }
  // Any bytes: what is shown has no control character and is valid UTF-8, and so is JSON.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string raw(random() % 9, '\0');
    for (char& ch : raw) {
      // Mostly the bytes around the UTF-8 boundaries.
      const unsigned pick = random() % 4;
      ch = static_cast<char>(pick == 0   ? random() % 256
                             : pick == 1 ? 0x80 + random() % 64
                             : pick == 2 ? 0xC0 + random() % 64
                                         : random() % 128);
    }
    ASSERT_TRUE(valid_utf8(printable(raw), true)) << printable(raw);
    ASSERT_TRUE(valid_utf8(json_string(raw), false)) << json_string(raw);
    if (valid_utf8(raw, false)) {
      ASSERT_EQ(json_string(raw).find("\\ufffd"), std::string::npos) << json_string(raw);
    }
  }
}

TEST(Text, GroupsDigitsInThrees) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {65535, "65,535"},
      {100000, "100,000"},
      {209715200, "209,715,200"},
      {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::text::with_commas(c.n), c.text) << c.n;
}

}  // namespace
