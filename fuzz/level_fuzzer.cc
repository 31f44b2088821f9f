// ParseLevel against the list of level names: exactly the five names are
// accepted, in any mix of letter case, each giving its own level; anything
// else fails with "invalid level value: " and the text exactly as given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/log/log.h"

namespace {

using tarnwick::log::Level;

// Compares letters without regard to ASCII case; every other byte must match.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

struct Named {
  std::string_view name;
  Level level;
};

constexpr Named kLevels[] = {
    {"error", Level::kError}, {"warn", Level::kWarn},   {"info", Level::kInfo},
    {"debug", Level::kDebug}, {"trace", Level::kTrace},
};

[[noreturn]] void Fail(std::string_view input, const char* what) {
  std::fprintf(stderr, "ParseLevel: %s\n  input (%zu bytes): [%.*s]\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto got = tarnwick::log::ParseLevel(text);
  const Named* match = nullptr;
  for (const Named& l : kLevels) {
    if (SameIgnoringCase(text, l.name)) match = &l;
  }
  if (match != nullptr) {
    if (got.err) Fail(text, "refused a level name");
    if (got.value != match->level) Fail(text, "wrong level");
  } else {
    if (!got.err) Fail(text, "accepted a text that is no level name");
    if (got.err.Text() != "invalid level value: " + text) Fail(text, "wrong error text");
  }
  return 0;
}
