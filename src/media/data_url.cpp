// Base64 for data URLs: encoding of thumbnails and originals, strict decoding of what the page
// sends back.
#include <array>
#include <cstdint>

#include "common/text.hpp"
#include "media/internal.hpp"

namespace ardeno::media::detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> make_reverse() {
  std::array<signed char, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return r;
}
constexpr auto kReverse = make_reverse();

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(format_text("invalid base64 length {}", {std::to_string(text.size())}));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = kReverse[c];
    if (v < 0)
      return fail(format_text("invalid base64 byte {} at offset {}", {std::to_string(c), std::to_string(i)}));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
    }
  }
  if (pad == 1) {
    // Three symbols carry 18 bits for 2 bytes: the last 2 bits must be zero to be canonical.
    if (acc & 0x3) return fail(format_text("invalid base64 padding at offset {}", {std::to_string(text.size() - 2)}));
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  } else if (pad == 2) {
    if (acc & 0xF) return fail(format_text("invalid base64 padding at offset {}", {std::to_string(text.size() - 3)}));
    out.push_back(static_cast<char>(acc >> 4));
  }
  return out;
}

std::string jpeg_data_url(std::string_view jpeg) {
  std::string out;
  out.reserve(kJpegDataUrlPrefix.size() + (jpeg.size() + 2) / 3 * 4);
  out.append(kJpegDataUrlPrefix);
  base64_append(out, jpeg);
  return out;
}

}  // namespace ardeno::media::detail
