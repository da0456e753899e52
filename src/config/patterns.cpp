// checkPatterns: every route path of a document registered in one throw-away router, as
// the compiled generation will register them, so that a valid document always compiles.
#include <fmt/format.h>

#include "base/strings.h"
#include "config/validate.h"
#include "http/router.h"

namespace vorn::config {
namespace {

// The router's description on one line: registration notes dropped (they name places in
// a throw-away router) and line breaks turned into spaces.
std::string oneLine(std::string_view text) {
  constexpr std::string_view kNote = " (registered at ";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t note = text.find(kNote);
    if (note == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, note);
    size_t close = text.find(')', note + kNote.size());
    text.remove_prefix(close == std::string_view::npos ? text.size() : close + 1);
  }
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

base::Status checkPatterns(const std::vector<std::string>& paths) {
  http::Router router;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto st = router.Register(paths[i], static_cast<uint32_t>(i), fmt::format("path {}", i));
    if (!st) return base::Failf("path {}: {}", base::Quote(paths[i]), oneLine(st.error().Message()));
  }
  return {};
}

}  // namespace vorn::config
