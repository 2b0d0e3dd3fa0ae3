/*
 * Looks up models by name and sends a separation to the routine that fits. A single table holds
 * the names, files and stems; parse turns a row's index into a Value, and the accessors use that
 * value to index the table again.
 */
#include "worker/models.h"

namespace harmalux_ml::models {
namespace {

struct Entry {
  std::string_view name;
  std::string_view file_name;
  std::span<const std::string_view> stems;
};

constexpr std::array<std::string_view, 2> roformer_stems = {"vocals", "instrumental"};
constexpr std::array<std::string_view, 4> demucs_stems = {"drums", "bass", "other", "vocals"};
constexpr std::array<std::string_view, 6> demucs_6s_stems = {"drums", "bass", "other", "vocals", "guitar", "piano"};

// Rows must keep the order of Model::Value, since parse casts the index: htdemucs_6s is row 2 and
// value 2.
constexpr std::array<Entry, 3> entries = {{
    {"mel_roformer", "mel_roformer.onnx", roformer_stems},
    {"htdemucs", "htdemucs.onnx", demucs_stems},
    {"htdemucs_6s", "htdemucs_6s.onnx", demucs_6s_stems},
}};

}  // namespace

std::optional<Model> Model::parse(std::string_view name) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == name) return Model(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view Model::name() const { return entries[value_].name; }
std::string_view Model::file_name() const { return entries[value_].file_name; }
std::span<const std::string_view> Model::stems() const { return entries[value_].stems; }

Separation Model::separate(Network& network, std::span<const float> left, std::span<const float> right,
                           Progress& progress) const {
  if (value_ == mel_roformer) return roformer(network, left, right, progress);
  // Both demucs models share one routine; the table gives it 4 stems or 6.
  return demucs(network, left, right, stems().size(), progress);
}

}  // namespace harmalux_ml::models
