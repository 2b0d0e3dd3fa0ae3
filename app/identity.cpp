/*
 * Checks the built-in version text and joins its parsed form with the fixed names into the app's
 * context. A version that does not parse is the one thing that makes building the context fail.
 */
#include "app/identity.h"

#include <charconv>

#include <fmt/format.h>

namespace harmalux_app {
namespace {

std::expected<std::uint64_t, std::string> number_part(std::string_view part, std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || error != std::errc() || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
    return std::unexpected(fmt::format("the version {} is not a semantic version", text));
  }
  return value;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_version(std::string_view text) {
  // The suffix is cut off before the dots are looked for: "1.2.3-rc.1" leaves "1.2.3". Without a
  // suffix the search gives npos and the whole text is kept.
  const std::string_view core = text.substr(0, text.find_first_of("-+"));
  const auto first = core.find('.');
  const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return std::unexpected(fmt::format("the version {} is not a semantic version", text));
  const auto major = number_part(core.substr(0, first), text);
  const auto minor = number_part(core.substr(first + 1, second - first - 1), text);
  const auto patch = number_part(core.substr(second + 1), text);
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  return SemanticVersion{*major, *minor, *patch};
}

std::expected<AppContext, std::string> build_context() {
  auto version = parse_version(version_text);
  if (!version) return std::unexpected(version.error());
  return AppContext{std::string(product_name), *version, std::string(version_text), std::string(bundle_identifier)};
}

std::string window_title(const AppContext& context) { return fmt::format("{} {}", context.name, context.version_text); }

}  // namespace harmalux_app
