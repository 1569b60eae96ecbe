// The objects the host hands to plug-ins, driven through their interfaces as a plug-in would.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <halvorin/vst3_host/ffi.hpp>

namespace halvorin::vst3_host::ffi {
namespace {

using namespace abi;

// Drives the host's text readers, host context, memory stream, event list and parameter changes as
// a plug-in would, through raw pointers, out-parameters and result codes. Each test builds its own
// objects, so no state passes between tests. Inside a test the order matters, as later checks rely
// on the position, edits or entries left by earlier calls. Besides normal use, the checks pin size
// limits and the answers to null pointers and bad indices.
TEST(Vst3Text, ReadC8AndC16) {
  char name[64] = {};
  // Twelve bytes cover two spaces, Synth, the zero and more, so the text must end at the zero and
  // lose its leading spaces.
  std::memcpy(name, "  Synth\0more", 12);
  EXPECT_EQ(read_c8(name), "Synth");
  char full[64];
  std::memset(full, 'a', sizeof full);
  EXPECT_EQ(read_c8(full), std::string(64, 'a'));
  const char bad[] = {'x', '\xff', 'y', 0};
  EXPECT_EQ(read_c8(bad), "x\xEF\xBF\xBDy");

  String128 units{};
  // A lone high surrogate has no UTF-8 form, so it comes out as U+FFFD, the bytes EF BF BD.
  const char16_t text[] = u" dB \xD800x";
  std::copy(std::begin(text), std::end(text), units);
  EXPECT_EQ(read_c16(units), "dB \xEF\xBF\xBDx");
  String128 pair{};
  pair[0] = 0xD83C;  // U+1F3B5 as a surrogate pair
  pair[1] = 0xDFB5;
  EXPECT_EQ(read_c16(pair), "\xF0\x9F\x8E\xB5");
}

TEST(Vst3HostObjects, HostContextNameInterfacesAndEdits) {
  auto host = HostContext::make();
  String128 name;
  // Filled with x and no zero, so the comparison holds only if getName() writes its own
  // terminator.
  std::fill(std::begin(name), std::end(name), u'x');
  EXPECT_EQ(host->getName(name), kResultOk);
  EXPECT_EQ(std::u16string(name), u"Halvorin");
  EXPECT_EQ(host->getName(nullptr), kInvalidArgument);

  // Starts non-null to show that a refused createInstance() still clears the out-pointer.
  void* obj = reinterpret_cast<void*>(1);
  EXPECT_EQ(host->createInstance(nullptr, nullptr, &obj), kResultFalse);
  EXPECT_EQ(obj, nullptr);

  void* handler = nullptr;
  ASSERT_EQ(host->application()->queryInterface(IComponentHandler_iid.bytes, &handler), kResultOk);
  EXPECT_EQ(handler, static_cast<IComponentHandler*>(host.get()));
  static_cast<IComponentHandler*>(handler)->release();
  void* none = nullptr;
  EXPECT_NE(host->application()->queryInterface(IBStream_iid.bytes, &none), kResultOk);
  EXPECT_EQ(none, nullptr);

  IComponentHandler* h = host->handler();
  // Edits keep one entry per parameter, in the order first touched: 7 ends at 0.25, its latest
  // value, and stays ahead of 8. The -1.0 is clamped to 0.0, and the NaN for 9 is dropped although
  // the call reports success.
  EXPECT_EQ(h->performEdit(7, 1.5), kResultOk);
  EXPECT_EQ(h->performEdit(8, -1.0), kResultOk);
  EXPECT_EQ(h->performEdit(7, 0.25), kResultOk);
  EXPECT_EQ(h->performEdit(9, std::nan("")), kResultOk);
  EXPECT_EQ(host->take_edits(), (std::vector<Edit>{{7, 0.25}, {8, 0.0}}));
  EXPECT_TRUE(host->take_edits().empty());
  // 257 different ids meet a limit of 256 pending edits, so id 256 is lost and 255 is the last one
  // kept.
  for (ParamID id = 0; id < 257; ++id) h->performEdit(id, 0.5);
  const auto many = host->take_edits();
  ASSERT_EQ(many.size(), 256u);
  EXPECT_EQ(many.back().first, 255u);

  EXPECT_EQ(h->restartComponent(kParamValuesChanged), kResultOk);
  EXPECT_FALSE(host->latency_changed());
  // The argument is a set of flags, so the latency bit counts even when combined with another;
  // taking it clears it.
  EXPECT_EQ(h->restartComponent(kLatencyChanged | kParamValuesChanged), kResultOk);
  EXPECT_TRUE(host->take_latency_changed());
  EXPECT_FALSE(host->take_latency_changed());
}

TEST(Vst3HostObjects, MemoryStreamReadWriteSeek) {
  auto s = MemoryStream::make();
  std::uint8_t four[4] = {1, 2, 3, 4};
  int32 n = -1;
  EXPECT_EQ(s->write(four, 4, &n), kResultOk);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(s->bytes().size(), 4u);
  EXPECT_EQ(s->position(), 4);
  int64 pos = -1;
  EXPECT_EQ(s->seek(-10, kIBSeekCur, &pos), kResultOk);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(s->seek(100, kIBSeekSet, &pos), kResultOk);
  EXPECT_EQ(pos, 4);
  // 4 plus the largest int64 would overflow, so the sum needs a guard before the clamp to the end
  // at 4.
  EXPECT_EQ(s->seek(std::numeric_limits<int64>::max(), kIBSeekCur, &pos), kResultOk);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(s->seek(0, 7, &pos), kInvalidArgument);
  // seek() accepts a null result pointer, whereas tell() refuses one. Position 1 leaves three of
  // the four bytes, so a request for ten returns 3 and the next returns 0, still with kResultOk.
  EXPECT_EQ(s->seek(1, kIBSeekSet, nullptr), kResultOk);
  std::uint8_t buf[10] = {};
  EXPECT_EQ(s->read(buf, 10, &n), kResultOk);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(s->read(buf, 10, &n), kResultOk);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s->tell(nullptr), kInvalidArgument);
  EXPECT_EQ(s->tell(&pos), kResultOk);
  EXPECT_EQ(pos, 4);

  // Writing past the end fills the gap with zeros; writes beyond 64 MiB are refused and change nothing.
  EXPECT_EQ(s->seek(0, kIBSeekEnd, nullptr), kResultOk);
  EXPECT_EQ(s->write(four, -5, &n), kResultOk);
  EXPECT_EQ(n, 0);  // a negative request writes nothing and says so
  EXPECT_EQ(s->write(nullptr, 1, &n), kResultFalse);
  ASSERT_EQ(s->seek(MemoryStream::kMaxSize, kIBSeekSet, &pos), kResultOk);
  EXPECT_EQ(pos, 4);  // never past the end
  // Two bytes short of the limit: four bytes are refused whole rather than cut to two, and then
  // exactly two fit.
  auto big = MemoryStream::make(std::vector<std::uint8_t>(MemoryStream::kMaxSize - 2));
  big->seek(0, kIBSeekEnd, nullptr);
  EXPECT_EQ(big->write(four, 4, &n), kResultFalse);
  EXPECT_EQ(big->bytes().size(), static_cast<std::size_t>(MemoryStream::kMaxSize - 2));
  EXPECT_EQ(big->write(four, 2, &n), kResultOk);
}

TEST(Vst3HostObjects, EventListLimitsAndBadIndices) {
  auto list = EventList::make(1024);
  Event e{};
  e.type = kNoteOnEvent;
  for (int i = 0; i < 1024; ++i) {
    e.sampleOffset = i;
    ASSERT_EQ(list->addEvent(&e), kResultOk);
  }
  EXPECT_EQ(list->addEvent(&e), kResultFalse);
  EXPECT_EQ(list->addEvent(nullptr), kInvalidArgument);
  EXPECT_EQ(list->getEventCount(), 1024);
  Event out{};
  EXPECT_EQ(list->getEvent(-1, &out), kInvalidArgument);
  EXPECT_EQ(list->getEvent(1024, &out), kInvalidArgument);
  EXPECT_EQ(list->getEvent(0, nullptr), kInvalidArgument);
  EXPECT_EQ(list->getEvent(1023, &out), kResultOk);
  EXPECT_EQ(out.sampleOffset, 1023);
  {
    // A plug-in never waits: while the host holds the list, it looks empty and full.
    auto held = list->lock();
    EXPECT_EQ(list->getEventCount(), 0);
    EXPECT_EQ(list->getEvent(0, &out), kInvalidArgument);
  }
  // The guard is gone by now, so this zero comes from clear() and not from a held lock.
  list->clear();
  EXPECT_EQ(list->getEventCount(), 0);
}

TEST(Vst3HostObjects, ParamChangesQueuesAndPoints) {
  auto changes = ParamChanges::make(1024);
  const ParamID seven = 7;
  int32 index = -1;
  IParamValueQueue* q = changes->addParameterData(&seven, &index);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(q->getParameterId(), 7u);
  EXPECT_EQ(q->getPointCount(), 0);
  int32 off = 0;
  double v = 0;
  EXPECT_EQ(q->getPoint(0, &off, &v), kInvalidArgument);
  int32 at = -1;
  q->addPoint(10, 0.25, &at);
  // A queue holds a single point: this call replaces offset 10 with 20 and reports index 0 again.
  q->addPoint(20, 0.75, &at);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(q->getPointCount(), 1);
  EXPECT_EQ(q->getPoint(0, &off, &v), kResultOk);
  EXPECT_EQ(off, 20);
  EXPECT_EQ(v, 0.75);
  EXPECT_EQ(q->getPoint(1, &off, &v), kInvalidArgument);
  EXPECT_EQ(q->getPoint(0, nullptr, &v), kInvalidArgument);

  int32 again = -1;
  EXPECT_EQ(changes->addParameterData(&seven, &again), q);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(changes->addParameterData(nullptr, &again), nullptr);
  // Ids 100 to 1122 add 1023 queues to the one for 7, which fills all 1024; a null index pointer
  // is accepted.
  for (ParamID id = 100; id < 1123; ++id) ASSERT_NE(changes->addParameterData(&id, nullptr), nullptr);
  const ParamID extra = 5000;
  EXPECT_EQ(changes->addParameterData(&extra, nullptr), nullptr);
  EXPECT_EQ(changes->getParameterCount(), 1024);
  EXPECT_EQ(changes->getParameterData(1024), nullptr);
  EXPECT_EQ(changes->getParameterData(-1), nullptr);

  changes->reset();
  EXPECT_EQ(changes->getParameterCount(), 0);
  EXPECT_EQ(changes->getParameterData(0), nullptr);
  EXPECT_TRUE(changes->add(3, 0.1));
  // The host's own add() also keeps one point per parameter: 0.9 replaces 0.1, at offset 0.
  EXPECT_TRUE(changes->add(3, 0.9));
  ASSERT_EQ(changes->getParameterCount(), 1);
  EXPECT_EQ(changes->getParameterData(0)->getPoint(0, &off, &v), kResultOk);
  EXPECT_EQ(v, 0.9);
  EXPECT_EQ(off, 0);
}

}  // namespace
}  // namespace halvorin::vst3_host::ffi
