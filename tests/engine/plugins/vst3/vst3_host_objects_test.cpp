// The objects the host hands to VST3 plugins, called as a plugin calls them.
#include <gtest/gtest.h>

#include <mutex>
#include <span>
#include <thread>

#include "engine/plugins/vst3/vst3_host_objects.h"
#include "engine/plugins/vst3/vst3_text.h"

namespace {

namespace vst3 = native_engine::plugins::vst3;
namespace abi = vst3::abi;

// Takes ints so that the tests can list plain numbers without a cast for each byte.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Vst3HostObjects, MemoryStreamReadsWritesAndSeeksWithinItsBytes) {
  auto stream = vst3::make<vst3::MemoryStream>(bytes_of({1, 2, 3, 4}));
  std::uint8_t buffer[8] = {};
  std::int32_t done = -1;
  // A negative count is no error: it reads nothing, and done changes from −1 to 0.
  EXPECT_EQ(stream->read(buffer, -3, &done), abi::OK);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(stream->read(buffer, 8, &done), abi::OK);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(stream->read(buffer, 8, &done), abi::OK);  // at the end
  EXPECT_EQ(done, 0);

  struct Seek {
    std::int64_t position;
    std::int32_t mode;
    abi::tresult result;
    std::int64_t lands;
  };
  // Each seek starts where the one before landed, so the order of the rows matters. The reads left
  // the position at 4; from there it goes to 0, 4, 3, 0 and 4. Positions outside the bytes are
  // clamped, and the two extreme values would overflow if simply added to the current position or
  // the size. The unknown mode 3 is refused and leaves the position at 4.
  for (const Seek& s : std::vector<Seek>{{-5, abi::SEEK_FROM_START, abi::OK, 0},
                                         {10, abi::SEEK_FROM_END, abi::OK, 4},
                                         {-1, abi::SEEK_FROM_HERE, abi::OK, 3},
                                         {INT64_MIN, abi::SEEK_FROM_HERE, abi::OK, 0},
                                         {INT64_MAX, abi::SEEK_FROM_END, abi::OK, 4},
                                         {1, 3, abi::INVALID_ARGUMENT, 4}}) {
    std::int64_t at = -1;
    EXPECT_EQ(stream->seek(s.position, s.mode, &at), s.result) << s.position << " " << s.mode;
    std::int64_t told = -1;
    stream->tell(&told);
    EXPECT_EQ(told, s.lands) << s.position << " " << s.mode;
  }
  // A write at position 2 of six bytes keeps the first two and grows the stream to 8.
  stream->seek(2, abi::SEEK_FROM_START, nullptr);
  std::uint8_t six[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(stream->write(six, 6, &done), abi::OK);
  EXPECT_EQ(done, 6);
  EXPECT_EQ(stream->bytes(), bytes_of({1, 2, 9, 9, 9, 9, 9, 9}));
}

TEST(Vst3HostObjects, AttributeListKeepsOneTypedValuePerId) {
  auto list = vst3::make<vst3::AttributeList>();
  double real = 0;
  std::int64_t whole = 0;
  EXPECT_EQ(list->setInt("a", 5), abi::OK);
  // A value of another type is refused, not converted. Setting the float below replaces the
  // integer under the same id, so getInt then fails.
  EXPECT_EQ(list->getFloat("a", real), abi::FALSE_RESULT);
  EXPECT_EQ(list->setFloat("a", 2.5), abi::OK);
  EXPECT_EQ(list->getFloat("a", real), abi::OK);
  EXPECT_EQ(real, 2.5);
  EXPECT_EQ(list->getInt("a", whole), abi::FALSE_RESULT);
  EXPECT_EQ(list->setInt(nullptr, 1), abi::INVALID_ARGUMENT);
  // With a null id a getter answers as for an id that isn't there, while the setter above calls
  // the argument invalid.
  EXPECT_EQ(list->getInt(nullptr, whole), abi::FALSE_RESULT);

  const std::u16string twelve = u"abcdefghijkl";
  list->setString("s", twelve.c_str());
  abi::TChar out[8];
  std::fill_n(out, 8, u'#');
  // The size counts bytes: 10 bytes are five units, so four characters and the terminator fit. The
  // mark at index 5 shows that nothing is written past them.
  EXPECT_EQ(list->getString("s", out, 10), abi::OK);
  EXPECT_EQ(std::u16string(out), u"abcd");
  EXPECT_EQ(out[5], u'#');
  // A buffer without room for the terminator is left untouched.
  for (std::uint32_t size : {0u, 1u}) {
    std::fill_n(out, 8, u'#');
    EXPECT_EQ(list->getString("s", out, size), abi::FALSE_RESULT);
    EXPECT_EQ(out[0], u'#');
  }

  const void* data = nullptr;
  std::uint32_t size = 99;
  // An empty value still counts as set: getBinary finds it and writes 0 over the 99.
  EXPECT_EQ(list->setBinary("b", "xyz", 0), abi::OK);
  EXPECT_EQ(list->getBinary("b", data, size), abi::OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(list->getBinary(nullptr, data, size), abi::INVALID_ARGUMENT);
  EXPECT_EQ(list->getBinary("s", data, size), abi::FALSE_RESULT);
}

TEST(Vst3HostObjects, HostApplicationNamesItselfAndMakesMessages) {
  auto host = vst3::make<vst3::HostApplication>();
  abi::String128 name;
  std::fill_n(name, 128, u'#');
  EXPECT_EQ(host->getName(name), abi::OK);
  EXPECT_EQ(vst3::text16(name), "Harmalux");
  // Eight characters and the terminator fill indexes 0 to 8; the mark at 9 shows that the rest of
  // the buffer is left alone.
  EXPECT_EQ(name[9], u'#');

  auto message_id = abi::IMESSAGE_IID;
  auto list_id = abi::IATTRIBUTELIST_IID;
  void* made = nullptr;
  ASSERT_EQ(host->createInstance(message_id.data(), message_id.data(), &made), abi::OK);
  // adopt takes over the reference that createInstance handed out, so the message is released when
  // this goes out of scope.
  auto message = vst3::Ref<abi::IMessage>::adopt(static_cast<abi::IMessage*>(made));
  EXPECT_STREQ(message->getMessageID(), "");
  message->setMessageID("hello");
  // A null id is ignored and the earlier one stays.
  message->setMessageID(nullptr);
  EXPECT_STREQ(message->getMessageID(), "hello");
  EXPECT_EQ(message->getAttributes()->setInt("x", 1), abi::OK);

  // Starts as a non-null pointer, so the check below proves that a failed creation clears it.
  made = &made;
  EXPECT_EQ(host->createInstance(message_id.data(), list_id.data(), &made), abi::NO_INTERFACE);
  EXPECT_EQ(made, nullptr);
  ASSERT_EQ(host->createInstance(list_id.data(), list_id.data(), &made), abi::OK);
  // The temporary releases the list at once; without it the object would leak.
  vst3::Ref<abi::IAttributeList>::adopt(static_cast<abi::IAttributeList*>(made));

  // Only FUnknown and the object's own interface are answered.
  void* other = nullptr;
  EXPECT_EQ(message->queryInterface(abi::IATTRIBUTELIST_IID.data(), &other), abi::NO_INTERFACE);
  EXPECT_EQ(message->queryInterface(abi::FUNKNOWN_IID.data(), &other), abi::OK);
  // A successful queryInterface adds a reference, which has to be given back.
  static_cast<abi::FUnknown*>(other)->release();
}

TEST(Vst3HostObjects, EventsAndParameterChangesOfOneBlock) {
  auto events = vst3::make<vst3::EventList>();
  abi::Event event{};
  for (int i = 0; i < 5; ++i) {
    event.note_on.pitch = static_cast<std::int16_t>(60 + i);
    ASSERT_TRUE(events->push(event));
  }
  abi::Event read{};
  EXPECT_EQ(events->getEvent(5, read), abi::INVALID_ARGUMENT);
  // A negative index gives the first event, while an index past the end is refused.
  EXPECT_EQ(events->getEvent(-2, read), abi::OK);
  EXPECT_EQ(read.note_on.pitch, 60);
  // The call is accepted but the list doesn't grow: a plugin can't add to the host's input events.
  EXPECT_EQ(events->addEvent(event), abi::OK);
  EXPECT_EQ(events->getEventCount(), 5);

  auto changes = vst3::make<vst3::ParameterChanges>();
  // Pushes 0 to 127 succeed; 128 and 129 find the list full and are refused.
  for (std::uint32_t i = 0; i < 130; ++i) EXPECT_EQ(changes->push({i, 0.5}), i < 128);
  EXPECT_EQ(changes->getParameterCount(), 128);
  EXPECT_EQ(changes->getParameterData(128), nullptr);
  EXPECT_EQ(changes->getParameterData(-1), nullptr);
  abi::IParamValueQueue* queue = changes->getParameterData(3);
  std::int32_t offset = -1;
  double value = 0;
  EXPECT_EQ(queue->getParameterId(), 3u);
  // Each change becomes a queue with a single point at offset 0, so point 1 is refused below.
  EXPECT_EQ(queue->getPoint(0, offset, value), abi::OK);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(value, 0.5);
  EXPECT_EQ(queue->getPoint(1, offset, value), abi::INVALID_ARGUMENT);
  std::int32_t index = -7;
  // A plugin can't extend the queue or the list, and index keeps its −7 in both calls.
  EXPECT_EQ(queue->addPoint(0, 1.0, index), abi::FALSE_RESULT);
  EXPECT_EQ(changes->addParameterData(1, index), nullptr);
  EXPECT_EQ(index, -7);

  // A block's batch refills the queues from the front and keeps the first 128.
  std::vector<vst3::ParamChange> batch;
  for (std::uint32_t i = 0; i < 130; ++i) batch.push_back({1000 + i, i / 130.0});
  // Two changes replace the 128 from before, so the count has to shrink and queue 1 must show its
  // new id.
  changes->assign(std::span(batch).first(2));
  EXPECT_EQ(changes->getParameterCount(), 2);
  EXPECT_EQ(changes->getParameterData(1)->getParameterId(), 1001u);
  changes->assign(batch);
  EXPECT_EQ(changes->getParameterCount(), 128);
  EXPECT_EQ(changes->getParameterData(127)->getParameterId(), 1127u);
}

// The lock the audio thread tries: a try fails while it is held, and waiters exclude each other.
TEST(Vst3HostObjects, TryLockExcludesWaitersAndFailsTriesWhileHeld) {
  vst3::TryLock lock;
  ASSERT_TRUE(lock.try_lock());
  // The second try comes from the thread that holds the lock. For a std::mutex that would be
  // undefined; this lock has to answer false.
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  long count = 0;
  auto add = [&] {
    for (int i = 0; i < 20000; ++i) {
      const std::scoped_lock held(lock);
      // The counter is a plain long, so two threads inside at once could lose an increment and end
      // below 40000.
      ++count;
    }
  };
  std::thread other(add);
  add();
  other.join();
  EXPECT_EQ(count, 40000);
}

TEST(Vst3HostObjects, TextFieldsReadLossily) {
  // No terminator anywhere, so the read has to stop at the given size. The one invalid byte
  // becomes the three-byte replacement character, with 10 letters before it and 64 − 10 − 1 = 53
  // after.
  char name[64];
  std::fill_n(name, 64, 'a');
  name[10] = static_cast<char>(0xFF);
  const std::string read = vst3::text8(name, sizeof name);
  EXPECT_EQ(read, std::string(10, 'a') + "\xEF\xBF\xBD" + std::string(53, 'a'));
  abi::String128 units{};
  units[0] = 0xD800;  // unpaired
  // The unpaired half must not swallow the unit that follows it: x comes through.
  units[1] = u'x';
  EXPECT_EQ(vst3::text16(units), "\xEF\xBF\xBDx");
}

}  // namespace
