/*
 * Turns bytes into base64 text and back, three bytes to four symbols at a time. Encoding indexes
 * the alphabet directly, and decoding uses a reverse table built from it at compile time. The
 * decoder checks the whole text first, so its second loop can look symbols up without testing them
 * again.
 */
#include "common/base64.hpp"

#include <array>

namespace ardeno {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, 'A' to 0 and '/' to 63. Bytes outside the alphabet, '=' among
// them, get -1, hence the signed element type.
constexpr std::array<signed char, 256> make_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_byte(unsigned char c, std::size_t at) {
  return "invalid byte " + std::to_string(c) + " at offset " + std::to_string(at);
}

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // Rounds up to whole groups, so 4 bytes give (4 + 2) / 3 * 4 = 8 symbols. The resize may move
  // the buffer, so bytes must not point into out.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" packs to 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" alone gives 19 and 16, then two pads, "TQ==".
    const unsigned v = (b[i] << 16) | (rest == 2 ? b[i + 1] << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Report a stray character before a length problem: it is the likelier mistake.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '=') {
      if (i + 2 < n || (pad > 0 && s[i - 1] != '=')) return fail(invalid_byte(s[i], i));
      ++pad;
      continue;
    }
    // Nothing may follow a pad: "TQ=x" fails at offset 3.
    if (pad > 0 || kTable[s[i]] < 0) return fail(invalid_byte(s[i], i));
  }
  if (n % 4 != 0) return fail("invalid length " + std::to_string(n));
  if (pad > 2) return fail("invalid padding");
  std::string out;
  out.reserve(n / 4 * 3);
  for (std::size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    // The number of real symbols in the group, one more than the bytes it yields. "TQ==" has 2 and
    // yields one byte; "TR==" would leave 0x1000 in the dropped bits and is refused below.
    const std::size_t here = last ? 4 - pad : 4;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 6) | (k < here ? static_cast<unsigned>(kTable[s[i + k]]) : 0u);
    out += static_cast<char>(v >> 16);
    if (here > 2) out += static_cast<char>((v >> 8) & 255);
    if (here > 3) out += static_cast<char>(v & 255);
    // Bits the padding drops must be zero, or two texts would decode to the same bytes.
    if (last && ((here == 2 && (v & 0xFFFF)) || (here == 3 && (v & 0xFF)))) {
      return fail("invalid last symbol " + std::to_string(s[i + here - 1]) + " at offset " + std::to_string(i + here - 1));
    }
  }
  return out;
}

}  // namespace ardeno
