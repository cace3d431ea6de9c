// exiftool's names of the IPTC fields, by our key, for the tests that read our IPTC through exiftool
// or write it with exiftool and compare.
#pragma once

#include <utility>

namespace ardeno::testing {

inline constexpr std::pair<const char*, const char*> kExiftoolIptcNames[] = {
    {"title", "ObjectName"},
    {"fixture_id", "FixtureIdentifier"},
    {"keywords", "Keywords"},
    {"instructions", "SpecialInstructions"},
    {"byline", "By-line"},
    {"byline_title", "By-lineTitle"},
    {"city", "City"},
    {"sub_location", "Sub-location"},
    {"province", "Province-State"},
    {"country_code", "Country-PrimaryLocationCode"},
    {"country", "Country-PrimaryLocationName"},
    {"trans_ref", "OriginalTransmissionReference"},
    {"headline", "Headline"},
    {"credit", "Credit"},
    {"source", "Source"},
    {"copyright", "CopyrightNotice"},
    {"caption", "Caption-Abstract"},
    {"caption_writer", "Writer-Editor"},
};

}  // namespace ardeno::testing
