/*
 * Keeps a process-wide list of components that can be registered, searched by their codes and
 * instantiated, and converts raw bytes to and from a small binary property list. A search hands
 * out addresses into the list, which the description, name and instance calls then read without
 * the lock. The property-list functions do not touch the registry.
 */
#include "engine/plugins/au/au_components.h"

#include <deque>
#include <mutex>

namespace native_engine::plugins::au {

// An entry does not change once registered, which is what allows reading it through a pointer
// without the lock.
struct Component {
  ComponentDescription description;
  std::string name;
  std::function<std::unique_ptr<UnitImplementation>()> factory;
};

namespace {

// Components are never removed, so their addresses stay valid.
struct Components {
  std::mutex mutex;
  // Appending to a deque leaves its elements where they are; a vector would move them as it grows
  // and break the addresses given out.
  std::deque<Component> all;
};

Components& components() {
  // Built on first use, so a registration made during static initialisation finds it ready.
  static Components registry;
  return registry;
}

// Zero in the wanted description matches any code.
bool matches(std::uint32_t wanted, std::uint32_t code) { return wanted == 0 || wanted == code; }

}  // namespace

void register_component(ComponentDescription description, std::string name,
                        std::function<std::unique_ptr<UnitImplementation>()> factory) {
  auto& r = components();
  const std::scoped_lock lock(r.mutex);
  r.all.push_back({description, std::move(name), std::move(factory)});
}

AudioComponent find_next(AudioComponent after, const ComponentDescription& wanted) {
  auto& r = components();
  const std::scoped_lock lock(r.mutex);
  // The walk resumes behind the previous result: with A, B and C listed and B passed in, A and B
  // are skipped and C is tested first. An address that is not in the list yields null.
  bool past = after == nullptr;
  for (const Component& component : r.all) {
    if (!past) {
      past = &component == after;
      continue;
    }
    const ComponentDescription& d = component.description;
    if (matches(wanted.type, d.type) && matches(wanted.subtype, d.subtype) &&
        matches(wanted.manufacturer, d.manufacturer)) {
      return &component;
    }
  }
  return nullptr;
}

OSStatus get_description(AudioComponent component, ComponentDescription& description) {
  if (component == nullptr) return INVALID_PARAMETER;
  description = component->description;
  return NO_ERR;
}

OSStatus copy_name(AudioComponent component, std::string& name) {
  // A component with an empty name counts as a failure, and the caller's string stays as it was.
  if (component == nullptr || component->name.empty()) return INVALID_PARAMETER;
  name = component->name;
  return NO_ERR;
}

OSStatus instance_new(AudioComponent component, AudioUnit& unit) {
  if (component == nullptr || !component->factory) return INVALID_PARAMETER;
  // Ownership passes to the caller, who gives the unit back through instance_dispose.
  unit = component->factory().release();
  return unit == nullptr ? INVALID_PARAMETER : NO_ERR;
}

void instance_dispose(AudioUnit unit) { delete unit; }

// The binary property-list layout: "bplist00", the objects, their offset table and a 32-byte
// trailer. Here there is one object, the data, with one-byte offsets and references.
std::vector<std::uint8_t> property_list_bytes(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  if (data.size() < 15) {
    // The upper half, 4, marks data and the lower half holds its length, so five bytes give 0x45.
    // A lower half of 15 means that the length follows separately.
    out.push_back(static_cast<std::uint8_t>(0x40 | data.size()));
  } else {
    out.push_back(0x4F);
    out.push_back(0x13);  // the length follows as an 8-byte integer
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  }
  out.insert(out.end(), data.begin(), data.end());
  const std::uint64_t table = out.size();
  out.push_back(8);  // the object's offset
  // The last two bytes give the sizes of an offset and of a reference, one byte each.
  const std::uint8_t trailer_head[8] = {0, 0, 0, 0, 0, 0, 1, 1};
  out.insert(out.end(), trailer_head, trailer_head + 8);
  // The object count, the root object's index and the table's position. Five bytes of data put the
  // table at 8 + 1 + 5 = 14.
  for (const std::uint64_t value : {std::uint64_t{1}, std::uint64_t{0}, table}) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> property_list_data(const std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t TRAILER = 32;
  // The shortest accepted input is 42 bytes, exactly what empty data produces.
  if (bytes.size() < 8 + 1 + 1 + TRAILER || std::string(bytes.begin(), bytes.begin() + 8) != "bplist00") {
    return std::nullopt;
  }
  const std::size_t trailer = bytes.size() - TRAILER;
  auto be64 = [&](std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[at + i];
    return value;
  };
  const std::uint64_t table = be64(trailer + 24);
  // With the root at index 0, the table's first byte is its offset; a table before the trailer
  // keeps that read in bounds.
  if (bytes[trailer + 6] != 1 || be64(trailer + 8) < 1 || be64(trailer + 16) != 0 || table >= trailer) return std::nullopt;
  const std::size_t object = bytes[table];
  if (object < 8 || object >= table || (bytes[object] & 0xF0) != 0x40) return std::nullopt;
  std::size_t length = bytes[object] & 0x0F;
  std::size_t start = object + 1;
  if (length == 0x0F) {
    // The marker, the integer's marker and its eight bytes must end before the table, or be64
    // would read beyond the object area.
    if (object + 10 > table || bytes[object + 1] != 0x13) return std::nullopt;
    length = be64(object + 2);
    start = object + 10;
  }
  // Subtracting avoids the wrap-around that start + length could have with a huge stored length;
  // start is at most table here.
  if (length > table - start) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(start + length));
}

}  // namespace native_engine::plugins::au
