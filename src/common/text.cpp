/*
 * Decodes, cleans, folds and formats text held as UTF-8 bytes. utf8_seq is the one decoder:
 * validation, lossy conversion, trimming and Unicode lower-casing step through their input by the
 * length it returns. On an ill-formed sequence validation stops, while the others step over its
 * count of bad bytes, which is at least 1, so their loops move forward on broken input too.
 */
#include "common/text.hpp"

#include <cstring>
#include <cwctype>

#include <locale.h>

#include "common/result.hpp"

namespace ardeno {

// Fills each "{}" with the next argument in order. Placeholders beyond the last argument stay as
// written, surplus arguments are dropped, and braces inside an inserted argument are not expanded.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != args.end()) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed. On 0, *bad is set to the
// number of bytes that form the maximal ill-formed subpart (at least 1).
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t* bad, char32_t* cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *bad = 1;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t len;
  // This range is for the second byte only; some lead bytes narrow it below, and later bytes take
  // 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
    // E0 followed by less than A0 would be an overlong form of a code point below U+0800.
    if (c == 0xE0) lo = 0xA0;
    // ED A0 80 would decode to U+D800, the first surrogate, so the second byte stops at 9F.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    // The failing byte is not counted as bad, so it is decoded afresh: in E2 82 41 the count is 2
    // and 41 is still read as "A".
    if (t < l || t > h) {
      *bad = k;
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 82, then 20AC, all in hex.
    v = (v << 6) | (t & 0x3F);
  }
  if (cp) *cp = v;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_seq(bytes, i, &bad, nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_seq(bytes, i, &bad, nullptr);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view text) {
  // Walk forward over leading spaces, then find the end of the last non-space code point.
  std::size_t i = 0, bad = 0, start = text.size(), end = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_seq(text, i, &bad, &cp);
    if (n == 0) {  // ill-formed bytes are content, never space
      n = bad;
      cp = 0xFFFD;
    }
    if (!is_unicode_space(cp)) {
      // A start still at text.size() means no content has been met; i stays below that inside the
      // loop, so the two cannot be confused.
      if (start == text.size()) start = i;
      end = i + n;
    }
    i += n;
  }
  if (start == text.size()) return text.substr(text.size());
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The process's own locale may be "C"; the case table is taken from C.UTF-8 whatever it is.
locale_t utf8_ctype() {
  // Made once and kept for the life of the process; it is zero when the locale cannot be had,
  // which unicode_lower tests for.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// The result can differ in length from the input: the Kelvin sign U+212A takes three bytes and its
// lower case "k" takes one, so byte offsets do not carry over.
std::string unicode_lower(std::string_view text) {
  const locale_t loc = utf8_ctype();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8_seq(text, i, &bad, &cp);
    if (n == 0) {
      out.append(text.substr(i, bad));
      i += bad;
      continue;
    }
    char32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp - 'A' + 'a';
    } else if (loc != static_cast<locale_t>(0)) {
      const auto w = ::towlower_l(static_cast<wint_t>(cp), loc);
      // A table that maps into a surrogate or beyond Unicode is not believed.
      if (w <= 0x10FFFF && (w < 0xD800 || w > 0xDFFF)) lower = static_cast<char32_t>(w);
    }
    append_utf8(out, lower);
    i += n;
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Values in these two categories are errno numbers; other categories number their errors in
  // their own way, so their own message is used.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace ardeno
