// Text for people: from outside (a chunk id read from a file, a file name) made safe to show, on
// a terminal, where control bytes would act, and in JSON, which must be valid UTF-8; counts as
// people read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::text {

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 if it does not
// start with one (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
std::size_t utf8_length(std::string_view s) noexcept;

// `raw` for a terminal: printable ASCII and printable UTF-8 as they are, a backslash doubled,
// and every other byte (control bytes, DEL, C1 controls, bytes that are not UTF-8) as \xHH.
std::string printable(std::string_view raw);

// `raw` with only what could act on a terminal or split a line escaped as \xHH (control
// bytes, DEL, C1 controls, bytes that are not UTF-8); every other byte, a backslash included,
// as it is, so that ordinary names print byte for byte.
std::string controls_escaped(std::string_view raw);

// A JSON string literal holding `raw`: valid UTF-8 for any bytes, each byte that is not part
// of a valid UTF-8 sequence standing as U+FFFD (written \ufffd).
std::string json_string(std::string_view raw);

// Whether the code point has no place in markup: one that XML 1.0 cannot hold (C0 controls but
// tab, line feed and carriage return; U+FFFE, U+FFFF) or that it and HTML rule out as
// noncharacters or controls (DEL, the C1 controls, U+FDD0 to U+FDEF, the last two of every
// plane).
bool unfit_for_markup(char32_t c) noexcept;

// The code point of the valid UTF-8 sequence of `length` bytes (utf8_length) at the start of `s`.
char32_t code_point(std::string_view s, std::size_t length) noexcept;

// Text for XML and HTML, in an element or a quoted attribute: & < > " as entities, and every
// control character (tab and line ends too: a name is one line), every other code point
// unfit_for_markup and every byte that is not UTF-8 as U+FFFD.
std::string xml_text(std::string_view raw);

// 209715200 as "209,715,200": counts in messages, as people read them whatever the locale.
std::string with_commas(std::uint64_t n);

}  // namespace common::text
