/*
 * Splits raw bytes into valid UTF-8 sequences and stray bytes, and rewrites them for a terminal,
 * JSON or markup; it also groups the digits of a count. The escaping loops share one pattern:
 * utf8_length judges the front of what is left, the loop copies or replaces that piece, then moves
 * on by its length, or by one byte where the length is 0. One bad byte therefore never swallows
 * the good text after it. Nothing is kept between calls.
 */
#include "common/text.h"

#include <cstdio>

namespace common::text {

namespace {

// Goes through unsigned char because plain char may be signed: 0xC2 would otherwise widen to a
// huge value and miss every range test.
unsigned byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

void hex(std::string& out, unsigned b) {
  char esc[8];
  std::snprintf(esc, sizeof esc, "\\x%02x", b);
  out += esc;
}

}  // namespace

std::size_t utf8_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const unsigned lead = byte(s, 0);
  if (lead < 0x80) return 1;
  // The second byte's range for each lead byte rules out overlong forms, surrogates and code
  // points past U+10FFFF; the bytes after it are plain continuation bytes.
  std::size_t length = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes (0x80 to 0xBF) and the leads 0xC0, 0xC1 and 0xF5 upwards end here.
    return 0;
  }
  // The size test must come first, as it guards the reads after it: E2 82 at the end of the text
  // needs 3 bytes, has 2, and gives 0.
  if (s.size() < length || byte(s, 1) < lo || byte(s, 1) > hi) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(s, i) < 0x80 || byte(s, i) > 0xBF) return 0;
  }
  return length;
}

namespace {

std::string escaped(std::string_view raw, bool doubleBackslash) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned b = byte(raw, i);
    const std::size_t n = utf8_length(raw.substr(i));
    if (n == 1 && b >= 0x20 && b < 0x7F) {
      if (b == '\\' && doubleBackslash) out += '\\';
      out += static_cast<char>(b);
    } else if (n > 1 && !(b == 0xC2 && byte(raw, i + 1) < 0xA0)) {
      // U+0080 to U+009F, written C2 80 to C2 9F, are the C1 controls: escaped below.
      out.append(raw.substr(i, n));
    } else {
      // Reached with n 0 for a bad byte, 1 for a control byte or DEL, and 2 for a C1 control,
      // whose bytes are both escaped: C2 85 becomes \xc2\x85.
      for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k) hex(out, byte(raw, i + k));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace

std::string printable(std::string_view raw) {
  return escaped(raw, true);
}

std::string controls_escaped(std::string_view raw) {
  return escaped(raw, false);
}

std::string json_string(std::string_view raw) {
  std::string out = "\"";
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned b = byte(raw, i);
    const std::size_t n = utf8_length(raw.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else {
      // DEL and the C1 controls pass through here unescaped, since JSON demands escapes only below
      // 0x20, for the quote and for the backslash.
      out.append(raw.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

bool unfit_for_markup(char32_t c) noexcept {
  if (c < 0x20) return c != 0x09 && c != 0x0A && c != 0x0D;
  if (c >= 0x7F && c <= 0x9F) return true;
  if (c >= 0xFDD0 && c <= 0xFDEF) return true;
  // The mask drops the plane and the lowest bit, so one test covers the last two code points of
  // every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  return (c & 0xFFFE) == 0xFFFE;
}

char32_t code_point(std::string_view s, std::size_t length) noexcept {
  if (length <= 1) return s.empty() ? 0 : byte(s, 0);
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C3 A9 gives 3, then 3 << 6 | 0x29, which is U+00E9.
  char32_t c = byte(s, 0) & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) c = c << 6 | (byte(s, i) & 0x3F);
  return c;
}

std::string xml_text(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = utf8_length(raw.substr(i));
    const char32_t c = n ? code_point(raw.substr(i), n) : 0xFFFD;
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (n == 0 || c < 0x20 || unfit_for_markup(c)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(raw.substr(i, n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string with_commas(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when a multiple of three digits is left: 1234567 gets one at i =
    // 1 (6 left) and one at i = 4 (3 left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace common::text
