/*
 * Implements the host side of the calls a plugin makes for names, messages, attributes, streams,
 * events and parameter changes. Streams, attribute lists and message ids guard their data with a
 * mutex. The event list and the parameter changes take no lock and work within room made at
 * construction, so filling them for a block allocates nothing. A controller's edits leave through
 * the shared producer ring.
 */
#include "engine/plugins/vst3/vst3_host_objects.h"

#include <algorithm>
#include <cstring>

#include "engine/plugins/plugin_text.h"
#include "engine/plugins/vst3/vst3_text.h"

namespace native_engine::plugins::vst3 {

abi::tresult HostApplication::getName(abi::String128 name) {
  const std::u16string units = utf16("Harmalux");
  // String128 has 128 units, so at most 127 are copied and the last stays free for the terminator.
  const std::size_t count = std::min<std::size_t>(units.size(), 127);
  std::copy_n(units.begin(), count, name);
  name[count] = u'\0';
  return abi::OK;
}

abi::tresult HostApplication::createInstance(char* cid, char* iid, void** object) {
  // Class and interface must both name the same type; the new object goes to the caller and no
  // reference to it is kept here.
  if (abi::same_id(cid, abi::IMESSAGE_IID) && abi::same_id(iid, abi::IMESSAGE_IID)) {
    *object = static_cast<abi::IMessage*>(new Message());
    return abi::OK;
  }
  if (abi::same_id(cid, abi::IATTRIBUTELIST_IID) && abi::same_id(iid, abi::IATTRIBUTELIST_IID)) {
    *object = static_cast<abi::IAttributeList*>(new AttributeList());
    return abi::OK;
  }
  if (object != nullptr) *object = nullptr;
  return abi::NO_INTERFACE;
}

abi::tresult ComponentHandler::performEdit(abi::ParamId id, abi::ParamValue normalized) {
  // The ring takes one producer at a time, and Instance pushes to it as well, so the lock must
  // cover the push. The result of the push is dropped: the controller gets OK either way.
  const std::scoped_lock lock(producer_->mutex);
  static_cast<void>(producer_->ring.push({id, normalized}));
  return abi::OK;
}

abi::tresult MemoryStream::read(void* buffer, std::int32_t bytes, std::int32_t* bytes_read) {
  const std::scoped_lock lock(mutex_);
  // position_ never passes the end, so the subtraction cannot wrap. With 10 bytes and the position
  // at 8, a read of 4 copies 2 and still returns OK; bytes_read alone shows the short count. A
  // negative size reads nothing.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(bytes, 0)), bytes_.size() - position_);
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  if (bytes_read != nullptr) *bytes_read = static_cast<std::int32_t>(n);
  return abi::OK;
}

abi::tresult MemoryStream::write(void* buffer, std::int32_t bytes, std::int32_t* bytes_written) {
  const std::scoped_lock lock(mutex_);
  const std::size_t n = static_cast<std::size_t>(std::max(bytes, 0));
  // Writing overwrites in place and only grows the stream: 8 bytes written at position 6 of 10
  // make it 14 long, while 2 bytes there leave it at 10.
  if (position_ + n > bytes_.size()) bytes_.resize(position_ + n, 0);
  if (n > 0) std::memcpy(bytes_.data() + position_, buffer, n);
  position_ += n;
  if (bytes_written != nullptr) *bytes_written = static_cast<std::int32_t>(n);
  return abi::OK;
}

abi::tresult MemoryStream::seek(std::int64_t position, std::int32_t mode, std::int64_t* result) {
  const std::scoped_lock lock(mutex_);
  const auto length = static_cast<std::int64_t>(bytes_.size());
  std::int64_t base = 0;
  if (mode == abi::SEEK_FROM_HERE) {
    base = static_cast<std::int64_t>(position_);
  } else if (mode == abi::SEEK_FROM_END) {
    base = length;
  } else if (mode != abi::SEEK_FROM_START) {
    return abi::INVALID_ARGUMENT;
  }
  // Clamped before adding would overflow: a position far beyond either end lands on that end.
  const std::int64_t target = position > length ? length : position < -length ? -1 : base + position;
  // With 10 bytes, -4 from the end lands on 6. The clamp keeps the position within the data, which
  // read() relies on for its subtraction.
  position_ = static_cast<std::size_t>(std::clamp<std::int64_t>(target, 0, length));
  if (result != nullptr) *result = static_cast<std::int64_t>(position_);
  return abi::OK;
}

abi::tresult MemoryStream::tell(std::int64_t* position) {
  const std::scoped_lock lock(mutex_);
  if (position != nullptr) *position = static_cast<std::int64_t>(position_);
  return abi::OK;
}

std::vector<std::uint8_t> MemoryStream::bytes() const {
  const std::scoped_lock lock(mutex_);
  return bytes_;
}

abi::tresult AttributeList::store(const char* id, Attribute value) {
  if (id == nullptr) return abi::INVALID_ARGUMENT;
  const std::scoped_lock lock(mutex_);
  // A second store under the same id replaces the value, whatever type it had. The key goes
  // through the same conversion as in find(), so both agree on it.
  attributes_.insert_or_assign(lossy_utf8(id), std::move(value));
  return abi::OK;
}

// The caller holds the mutex.
template <class T>
const T* AttributeList::find(const char* id) const {
  if (id == nullptr) return nullptr;
  const auto found = attributes_.find(lossy_utf8(id));
  // An attribute of another type counts as missing: a value stored with setInt is not found by
  // getFloat. The pointer leads into the map, so it may be used only while the lock is held.
  return found == attributes_.end() ? nullptr : std::get_if<T>(&found->second);
}

abi::tresult AttributeList::setInt(const char* id, std::int64_t value) { return store(id, value); }
abi::tresult AttributeList::setFloat(const char* id, double value) { return store(id, value); }

abi::tresult AttributeList::setString(const char* id, const abi::TChar* text) {
  std::u16string units;
  // A null text is stored as an empty string.
  if (text != nullptr) units = text;
  return store(id, std::move(units));
}

abi::tresult AttributeList::setBinary(const char* id, const void* data, std::uint32_t size_in_bytes) {
  const auto* from = static_cast<const std::uint8_t*>(data);
  // Null data is stored as an empty block, whatever size came with it.
  return store(id, std::vector<std::uint8_t>(from, from + (data == nullptr ? 0 : size_in_bytes)));
}

abi::tresult AttributeList::getInt(const char* id, std::int64_t& value) {
  const std::scoped_lock lock(mutex_);
  const auto* found = find<std::int64_t>(id);
  if (found == nullptr) return abi::FALSE_RESULT;
  value = *found;
  return abi::OK;
}

abi::tresult AttributeList::getFloat(const char* id, double& value) {
  const std::scoped_lock lock(mutex_);
  const auto* found = find<double>(id);
  if (found == nullptr) return abi::FALSE_RESULT;
  value = *found;
  return abi::OK;
}

abi::tresult AttributeList::getString(const char* id, abi::TChar* text, std::uint32_t size_in_bytes) {
  const std::scoped_lock lock(mutex_);
  const auto* found = find<std::u16string>(id);
  if (found == nullptr) return abi::FALSE_RESULT;
  // A buffer without room for the terminator gets nothing: writing it would land outside the buffer.
  if (size_in_bytes < 2 || text == nullptr) return abi::FALSE_RESULT;
  // The size is in bytes and a unit takes two: a buffer of 10 bytes gets at most 4 units and the
  // terminator. A longer text is cut and still returns OK.
  const std::size_t count = std::min<std::size_t>(size_in_bytes / 2 - 1, found->size());
  std::copy_n(found->begin(), count, text);
  text[count] = u'\0';
  return abi::OK;
}

abi::tresult AttributeList::getBinary(const char* id, const void*& data, std::uint32_t& size_in_bytes) {
  if (id == nullptr) return abi::INVALID_ARGUMENT;
  const std::scoped_lock lock(mutex_);
  const auto* found = find<std::vector<std::uint8_t>>(id);
  if (found == nullptr) return abi::FALSE_RESULT;
  // The caller gets a pointer into the list's own storage, not a copy; storing under the same id
  // again ends its validity.
  data = found->data();
  size_in_bytes = static_cast<std::uint32_t>(found->size());
  return abi::OK;
}

const char* Message::getMessageID() {
  const std::scoped_lock lock(mutex_);
  return id_.c_str();
}

void Message::setMessageID(const char* id) {
  // A null id leaves the earlier one in place.
  if (id == nullptr) return;
  const std::scoped_lock lock(mutex_);
  id_ = id;
}

abi::tresult EventList::getEvent(std::int32_t index, abi::Event& event) {
  const auto at = static_cast<std::size_t>(std::max(index, 0));
  if (at >= events_.size()) return abi::INVALID_ARGUMENT;
  event = events_[at];
  return abi::OK;
}

bool EventList::push(const abi::Event& event) {
  // Refusing at the limit keeps push_back within the reserved room, so it does not allocate on the
  // rendering thread.
  if (events_.size() >= MAX_EVENTS) return false;
  events_.push_back(event);
  return true;
}

abi::tresult ParamQueue::getPoint(std::int32_t index, std::int32_t& sample_offset, abi::ParamValue& value) {
  if (index != 0) return abi::INVALID_ARGUMENT;
  sample_offset = 0;
  value = value_;
  return abi::OK;
}

ParameterChanges::ParameterChanges() {
  queues_.reserve(MAX_PARAM_QUEUES);
  // The queues are all made here and reused for every block; used_ alone tells how many from the
  // front count, and clear() resets just that.
  for (std::size_t i = 0; i < MAX_PARAM_QUEUES; ++i) queues_.push_back(make<ParamQueue>());
}

abi::IParamValueQueue* ParameterChanges::getParameterData(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= used_) return nullptr;
  return queues_[static_cast<std::size_t>(index)].get();
}

void ParameterChanges::assign(std::span<const ParamChange> changes) {
  // Replaces whatever was pushed before, and of 130 changes the first 128 are taken.
  used_ = std::min(changes.size(), MAX_PARAM_QUEUES);
  for (std::size_t i = 0; i < used_; ++i) queues_[i]->set(changes[i].id, changes[i].value);
}

bool ParameterChanges::push(const ParamChange& change) {
  if (used_ >= MAX_PARAM_QUEUES) return false;
  queues_[used_++]->set(change.id, change.value);
  return true;
}

}  // namespace native_engine::plugins::vst3
