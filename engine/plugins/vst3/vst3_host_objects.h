#pragma once
// The objects this host hands to VST3 plugins: the host application, the component handler, memory
// streams, attribute lists and messages, and the event list and parameter changes of process calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/spsc_ring.h"
#include "engine/plugins/vst3/vst3_lock.h"
#include "engine/plugins/vst3/vst3_ref.h"

namespace native_engine::plugins::vst3 {

// A parameter change on its way to the processor's next block.
struct ParamChange {
  std::uint32_t id = 0;
  double value = 0;
};

inline constexpr std::size_t PARAM_RING_SLOTS = 1024;
inline constexpr std::size_t MAX_EVENTS = 512;
inline constexpr std::size_t MAX_PARAM_QUEUES = 128;

// The producer end of an instance's parameter ring, shared by the component handler and set_param.
struct ParamProducer {
  explicit ParamProducer(harmalux::RingProducer<ParamChange> ring) : ring(std::move(ring)) {}
  TryLock mutex;
  harmalux::RingProducer<ParamChange> ring;
};

class HostApplication : public Counted<abi::IHostApplication, abi::IHOSTAPPLICATION_IID> {
 public:
  abi::tresult getName(abi::String128 name) override;
  abi::tresult createInstance(char* cid, char* iid, void** object) override;
};

class ComponentHandler : public Counted<abi::IComponentHandler, abi::ICOMPONENTHANDLER_IID> {
 public:
  explicit ComponentHandler(std::shared_ptr<ParamProducer> producer) : producer_(std::move(producer)) {}
  abi::tresult beginEdit(abi::ParamId) override { return abi::OK; }
  abi::tresult performEdit(abi::ParamId id, abi::ParamValue normalized) override;
  abi::tresult endEdit(abi::ParamId) override { return abi::OK; }
  abi::tresult restartComponent(std::int32_t) override { return abi::NOT_IMPLEMENTED; }

 private:
  std::shared_ptr<ParamProducer> producer_;
};

class MemoryStream : public Counted<abi::IBStream, abi::IBSTREAM_IID> {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> bytes = {}) : bytes_(bytes.begin(), bytes.end()) {}
  abi::tresult read(void* buffer, std::int32_t bytes, std::int32_t* bytes_read) override;
  abi::tresult write(void* buffer, std::int32_t bytes, std::int32_t* bytes_written) override;
  abi::tresult seek(std::int64_t position, std::int32_t mode, std::int64_t* result) override;
  abi::tresult tell(std::int64_t* position) override;
  // All the bytes, wherever the position stands.
  std::vector<std::uint8_t> bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

using Attribute = std::variant<std::int64_t, double, std::u16string, std::vector<std::uint8_t>>;

class AttributeList : public Counted<abi::IAttributeList, abi::IATTRIBUTELIST_IID> {
 public:
  abi::tresult setInt(const char* id, std::int64_t value) override;
  abi::tresult getInt(const char* id, std::int64_t& value) override;
  abi::tresult setFloat(const char* id, double value) override;
  abi::tresult getFloat(const char* id, double& value) override;
  abi::tresult setString(const char* id, const abi::TChar* text) override;
  abi::tresult getString(const char* id, abi::TChar* text, std::uint32_t size_in_bytes) override;
  abi::tresult setBinary(const char* id, const void* data, std::uint32_t size_in_bytes) override;
  abi::tresult getBinary(const char* id, const void*& data, std::uint32_t& size_in_bytes) override;

 private:
  abi::tresult store(const char* id, Attribute value);
  template <class T>
  const T* find(const char* id) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Attribute> attributes_;
};

class Message : public Counted<abi::IMessage, abi::IMESSAGE_IID> {
 public:
  Message() : attributes_(make<AttributeList>()) {}
  const char* getMessageID() override;
  void setMessageID(const char* id) override;
  abi::IAttributeList* getAttributes() override { return attributes_.get(); }

 private:
  std::mutex mutex_;
  std::string id_;
  Ref<AttributeList> attributes_;
};

// Filled by the host on the rendering thread; room for MAX_EVENTS is made once.
class EventList : public Counted<abi::IEventList, abi::IEVENTLIST_IID> {
 public:
  EventList() { events_.reserve(MAX_EVENTS); }
  std::int32_t getEventCount() override { return static_cast<std::int32_t>(events_.size()); }
  abi::tresult getEvent(std::int32_t index, abi::Event& event) override;
  abi::tresult addEvent(abi::Event&) override { return abi::OK; }

  // False (and nothing added) when MAX_EVENTS wait already.
  bool push(const abi::Event& event);
  void clear() { events_.clear(); }

 private:
  std::vector<abi::Event> events_;
};

// One parameter change as a queue of exactly one point at offset 0.
class ParamQueue : public Counted<abi::IParamValueQueue, abi::IPARAMVALUEQUEUE_IID> {
 public:
  abi::ParamId getParameterId() override { return id_; }
  std::int32_t getPointCount() override { return 1; }
  abi::tresult getPoint(std::int32_t index, std::int32_t& sample_offset, abi::ParamValue& value) override;
  abi::tresult addPoint(std::int32_t, abi::ParamValue, std::int32_t&) override { return abi::FALSE_RESULT; }

  void set(std::uint32_t id, double value) {
    id_ = id;
    value_ = value;
  }

 private:
  std::uint32_t id_ = 0;
  double value_ = 0;
};

class ParameterChanges : public Counted<abi::IParameterChanges, abi::IPARAMETERCHANGES_IID> {
 public:
  ParameterChanges();
  std::int32_t getParameterCount() override { return static_cast<std::int32_t>(used_); }
  abi::IParamValueQueue* getParameterData(std::int32_t index) override;
  abi::IParamValueQueue* addParameterData(const abi::ParamId&, std::int32_t&) override { return nullptr; }

  void clear() { used_ = 0; }
  // False (and nothing added) when all MAX_PARAM_QUEUES are in use.
  bool push(const ParamChange& change);
  // The block's changes, one queue each from the front; at most MAX_PARAM_QUEUES are given.
  void assign(std::span<const ParamChange> changes);

 private:
  std::vector<Ref<ParamQueue>> queues_;
  std::size_t used_ = 0;
};

}  // namespace native_engine::plugins::vst3
