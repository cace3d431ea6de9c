// IPTC writer round trip: a field map and a JPEG made from the input are written, the result is
// read back, and it must give exactly the fields the writer keeps (texts cut at a character
// boundary, numbers as their JSON text, the first text of an array, every keyword, "state" as
// Province/State when "province" gives no text).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "common/text.hpp"
#include "metadata/metadata.hpp"

namespace {

using ardeno::metadata::IptcFields;

std::string cut(const std::string& s) {
  if (s.size() <= 32767) return s;
  std::size_t n = 32767;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string text(FuzzedDataProvider& in) {
  std::string s = ardeno::utf8_lossy(in.ConsumeRandomLengthString(64));
  // Now and then a long text, to reach the dataset cut and the segment limit.
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    const std::size_t times = in.ConsumeIntegralInRange<std::size_t>(1, 40000);
    std::string long_text;
    const std::string unit = s.empty() ? std::string("\xC3\xA9") : s;
    while (long_text.size() < times) long_text += unit;
    s = long_text;
  }
  return s;
}

ardeno::metadata::IptcFields value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: return in.ConsumeIntegral<std::int64_t>();
    case 1: return in.ConsumeFloatingPoint<double>();
    case 2: return nullptr;
    case 3: return in.ConsumeBool();
    case 4: {
      ardeno::metadata::IptcFields a = ardeno::metadata::IptcFields::array();
      const int n = in.ConsumeIntegralInRange<int>(0, 5);
      for (int i = 0; i < n; ++i)
        a.push_back(in.ConsumeBool() ? ardeno::metadata::IptcFields(text(in))
                                     : ardeno::metadata::IptcFields(in.ConsumeIntegral<int>()));
      return a;
    }
    default: return text(in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ardeno::metadata::IptcFields fields = ardeno::metadata::IptcFields::object();
  const auto keys = ardeno::metadata::iptc_keys();
  const int count = in.ConsumeIntegralInRange<int>(0, 24);
  for (int i = 0; i < count; ++i) {
    const int pick = in.ConsumeIntegralInRange<int>(0, static_cast<int>(keys.size()));
    const std::string key = pick < static_cast<int>(keys.size()) ? std::string(keys[pick].key) : "state";
    fields[key] = value(in);
  }
  const std::string jpeg = "\xFF\xD8" + in.ConsumeRemainingBytesAsString();

  ardeno::metadata::IptcFields want = ardeno::metadata::IptcFields::object();
  std::size_t iim = 8;
  auto texts_of = [](const ardeno::metadata::IptcFields& v) {
    std::vector<std::string> texts;
    if (v.is_string())
      texts.push_back(cut(v.get<std::string>()));
    else if (v.is_number())
      texts.push_back(v.dump());
    else if (v.is_array())
      for (const auto& e : v)
        if (e.is_string()) texts.push_back(cut(e.get<std::string>()));
    return texts;
  };
  for (const auto& k : keys) {
    const auto it = fields.find(std::string(k.key));
    std::vector<std::string> texts;
    if (it != fields.end()) texts = texts_of(*it);
    // "state" stands in for a "province" that gives no text.
    if (texts.empty() && k.key == "province" && fields.contains("state")) texts = texts_of(fields["state"]);
    for (const auto& t : texts) iim += 5 + t.size();
    if (texts.empty()) continue;
    if (k.key == "keywords") want["keywords"] = texts;
    else want[std::string(k.key)] = texts.front();
  }
  const std::size_t block = 12 + iim + (iim & 1);

  const auto out = ardeno::metadata::jpeg_with_iptc(jpeg, fields, "fuzz.jpg");
  if (jpeg.size() < 4) {
    if (out) std::abort();
    return 0;
  }
  if (block > ardeno::metadata::kMaxIptcResourceBlock) {
    if (out) std::abort();
    return 0;
  }
  if (!out) std::abort();
  if (ardeno::metadata::iptc_fields_from_jpeg(*out) != want) std::abort();
  // Writing the same fields again changes nothing: old blocks are replaced, not stacked.
  const auto again = ardeno::metadata::jpeg_with_iptc(*out, fields, "fuzz.jpg");
  if (!again || *again != *out) std::abort();
  return 0;
}
