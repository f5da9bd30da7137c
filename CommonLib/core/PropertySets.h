#pragma once

#include <cstddef>

namespace OrvaneMIMEEngineCommon::property_sets {

// A property set pattern of ICU's rule texts ("[:Katakana:]") and the same set
// as explicit ranges, taken from ICU at build time (tools/make_property_sets.cpp).
struct PatternSet {
  const char16_t* pattern;
  const char16_t* ranges;
};

extern const char kICUVersion[];  // the ICU the ranges come from
extern const PatternSet kPatternSets[];
extern const std::size_t kPatternSetCount;

}  // namespace OrvaneMIMEEngineCommon::property_sets
