// Build step: writes the header with the status page's script hashes ('sha256-' and the Base64 of
// the SHA-256 digest): of "status.js", and of the one inline script element in "index.html", from
// just after its opening tag to just before its closing tag.
//   page_policy_gen INDEX_HTML STATUS_JS OUT_HEADER
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

std::optional<std::string> read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hash_source(const std::string& bytes) {
  guint8 digest[32];
  gsize length = sizeof digest;
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string source = std::string("'sha256-") + encoded + "'";
  g_free(encoded);
  return source;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: page_policy_gen INDEX_HTML STATUS_JS OUT_HEADER\n");
    return 2;
  }
  const auto page = read(argv[1]);
  const auto script = read(argv[2]);
  if (!page || !script) {
    std::fprintf(stderr, "page_policy_gen: cannot read the page files\n");
    return 1;
  }
  // The inline script is the one opened by a bare "<script>"; "status.js" is loaded with src.
  const std::string open = "<script>";
  const auto start = page->find(open);
  const auto end = start == std::string::npos ? start : page->find("</script>", start);
  if (end == std::string::npos || page->find(open, start + 1) != std::string::npos) {
    std::fprintf(stderr, "page_policy_gen: index.html needs exactly one inline <script> element\n");
    return 1;
  }
  const std::string inline_script = page->substr(start + open.size(), end - start - open.size());
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << "#pragma once\n// Made by the build from the status page's files.\n#include <string_view>\n"
      << "namespace harmalux_app::generated {\n"
      << "inline constexpr std::string_view status_script_hash = \"" << hash_source(*script) << "\";\n"
      << "inline constexpr std::string_view inline_script_hash = \"" << hash_source(inline_script) << "\";\n"
      << "}  // namespace harmalux_app::generated\n";
  return out ? 0 : 1;
}
