/*
 * Answers the window's requests for two files from the resources built into the program. The path
 * is compared with the two known names before any lookup. Each answer draws a new nonce, and for
 * the page the same one goes into the body and into the policy header, because the browser applies
 * the style element only when both agree.
 */
#include "app/page_files.h"

#include <gio/gio.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "app/page_policy_hashes.h"
#include "base/base64.h"

extern "C" void harmalux_resources_register_resource(void);

namespace harmalux_app {
namespace {

constexpr std::string_view resource_prefix = "/com/harmalux/desktop/page";

std::optional<std::string> resource(std::string_view path) {
  // The lookup finds only registered resources, so registration comes first; after the first call
  // it does nothing.
  register_resources();
  const std::string name = fmt::format("{}{}", resource_prefix, path);
  GBytes* bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied by size before the unref, because the data belongs to the GBytes.
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

// Adds the source at the end of its directive, before the next ";" or at the end of the text for
// the last one: "script-src 'self'; img-src" gets the hash right after 'self'. The directive must
// already be in the policy.
void insert_after(std::string& policy, std::string_view directive, std::string_view source) {
  const auto at = policy.find(directive);
  const auto end = policy.find(';', at);
  policy.insert(end == std::string::npos ? policy.size() : end, fmt::format(" {}", source));
}

}  // namespace

void register_resources() {
  static std::once_flag once;
  std::call_once(once, [] { harmalux_resources_register_resource(); });
}

std::string page_policy(std::string_view path, std::string_view nonce) {
  std::string policy(base_policy);
  insert_after(policy, "script-src", generated::status_script_hash);
  if (path == "/index.html") insert_after(policy, "script-src", generated::inline_script_hash);
  // Once a nonce is listed, browsers that know nonces ignore 'unsafe-inline' in the same
  // directive, so inline style elements need this load's nonce.
  insert_after(policy, "style-src", fmt::format("'nonce-{}'", nonce));
  return policy;
}

std::string make_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
  // it has until all 16 are filled.
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return harmalux::base64::encode(bytes);
}

std::optional<native_engine::platform::SchemeResponse> serve_page_file(std::string_view path) {
  const bool page = path == "/index.html";
  if (!page && path != "/status.js") return std::nullopt;
  auto body = resource(path);
  if (!body) return std::nullopt;
  const std::string nonce = make_nonce();
  if (page) {
    for (auto at = body->find(nonce_placeholder); at != std::string::npos; at = body->find(nonce_placeholder, at)) {
      body->replace(at, nonce_placeholder.size(), nonce);
    }
  }
  return native_engine::platform::SchemeResponse{
      std::move(*body),
      page ? "text/html" : "text/javascript",
      {{"Content-Security-Policy", page_policy(path, nonce)}, {"X-Content-Type-Options", "nosniff"}}};
}

}  // namespace harmalux_app
