// The objects the host hands to plug-ins, and the text helpers for the standard's fixed-size strings.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <halvorin/base/text.hpp>
#include <halvorin/vst3_host/ffi.hpp>

namespace halvorin::vst3_host {

// The ids are raw bytes that may contain zeros, so all 16 are compared and no terminator is looked
// for.
bool abi::iid_equal(const char* a, const Iid& b) noexcept {
  return a && std::memcmp(a, b.bytes, 16) == 0;
}

namespace ffi {

using namespace abi;

namespace {

// queryInterface over a fixed list of (interface id, face) pairs; FUnknown answers the first face.
template <class Self>
tresult answer(Self* self, const TUID iid, void** obj,
               std::initializer_list<std::pair<const Iid*, FUnknown*>> faces) {
  if (!obj) return kInvalidArgument;
  *obj = nullptr;
  // The output is already null here, so this return and the one for an unknown interface leave the
  // caller no stale pointer.
  if (!iid) return kInvalidArgument;
  for (const auto& [id, face] : faces) {
    // An FUnknown request matches on the first pass, so repeated requests give the same pointer.
    // Code that compares FUnknown pointers to tell objects apart relies on that.
    if (iid_equal(iid, *id) || iid_equal(iid, FUnknown_iid)) {
      *obj = face;
      // The reference counted here belongs to the caller, who has to release it.
      self->addRef();
      return kResultOk;
    }
  }
  return kNoInterface;
}

}  // namespace

std::string read_c8(std::span<const char> chars) {
  // A field filled to its last character has no terminator; the search then stops at the end of
  // the span and the whole field is used.
  const auto end = std::find(chars.begin(), chars.end(), '\0');
  const std::string text =
      base::utf8_lossy(std::string_view(chars.data(), static_cast<std::size_t>(end - chars.begin())));
  return std::string(base::trim(text));
}

// Reads at most 128 units, the length of a String128, so a title without a terminator does not run
// past its array. A null pointer gives an empty string.
std::string read_c16(const TChar* units) {
  std::string out;
  if (!units) return out;
  std::size_t n = 0;
  while (n < 128 && units[n] != 0) ++n;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The units D83C DFB5 give 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5, one character. The
      // extra step of i then passes over the second half.
      base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Half of a pair on its own, including a first half cut off by the length limit, becomes the
      // replacement character so that the output stays valid UTF-8.
      base::append_utf8(out, 0xFFFD);
    } else {
      base::append_utf8(out, u);
    }
  }
  return std::string(base::trim(out));
}

// ---- HostContext -----------------------------------------------------------------------------------

HostContext::HostContext() {
  // performEdit stops adding at kMaxEdits, so with this reservation an edit reported by the
  // plug-in does not make the vector grow.
  edits_.reserve(kMaxEdits);
}

// The object has to live on the heap, because release deletes it when the last reference goes.
Ref<HostContext> HostContext::make() {
  return Ref<HostContext>::adopt(new HostContext());
}

tresult HostContext::queryInterface(const TUID iid, void** obj) {
  // The object has two interface bases, and each cast picks the one whose pointer is handed out.
  // The host application face comes first and so also answers FUnknown.
  return answer(this, iid, obj,
                {{&IHostApplication_iid, static_cast<IHostApplication*>(this)},
                 {&IComponentHandler_iid, static_cast<IComponentHandler*>(this)}});
}
uint32 HostContext::addRef() {
  return refs_.add_ref();
}
uint32 HostContext::release() {
  const uint32 n = refs_.drop_ref();
  if (n == 0) delete this;
  // The count is returned from the local copy, since the object and its counter may be gone by
  // now.
  return n;
}

tresult HostContext::getName(String128 name) {
  if (!name) return kInvalidArgument;
  constexpr std::u16string_view host = u"Halvorin";
  std::copy(host.begin(), host.end(), name);
  name[host.size()] = 0;
  return kResultOk;
}

// The host makes no objects for plug-ins. The output is cleared so that a caller who ignores the
// result does not use an old pointer.
tresult HostContext::createInstance(TUID, TUID, void** obj) {
  if (obj) *obj = nullptr;
  return kResultFalse;
}

tresult HostContext::beginEdit(ParamID) {
  return kResultOk;
}
tresult HostContext::endEdit(ParamID) {
  return kResultOk;
}

// Keeps one entry per parameter, the latest value at the place of the first move: (7, 0.2), (9,
// 0.5), (7, 0.8) is kept as (7, 0.8), (9, 0.5). With a full list a new parameter is dropped while
// listed ones still update. The plug-in is told kResultOk in each case, also for a value that is
// not finite.
tresult HostContext::performEdit(ParamID id, ParamValue value) {
  if (!std::isfinite(value)) return kResultOk;
  const double v = std::clamp(value, 0.0, 1.0);
  std::lock_guard lock(mutex_);
  for (auto& e : edits_) {
    if (e.first == id) {
      e.second = v;
      return kResultOk;
    }
  }
  if (edits_.size() < kMaxEdits) edits_.emplace_back(id, v);
  return kResultOk;
}

tresult HostContext::restartComponent(int32 flags) {
  // Only the latency flag is recorded, as an atomic and without the edit lock; other restart
  // requests are acknowledged and have no effect here.
  if (flags & kLatencyChanged) latency_changed_.store(true);
  return kResultOk;
}

std::vector<Edit> HostContext::take_edits() {
  std::lock_guard lock(mutex_);
  // Copied and then cleared, not moved out, so that edits_ keeps the capacity reserved by the
  // constructor.
  std::vector<Edit> out(edits_.begin(), edits_.end());
  edits_.clear();
  return out;
}

// ---- MemoryStream ----------------------------------------------------------------------------------

Ref<MemoryStream> MemoryStream::make(std::vector<std::uint8_t> bytes) {
  return Ref<MemoryStream>::adopt(new MemoryStream(std::move(bytes)));
}

tresult MemoryStream::queryInterface(const TUID iid, void** obj) {
  return answer(this, iid, obj, {{&IBStream_iid, this}});
}
uint32 MemoryStream::addRef() {
  return refs_.add_ref();
}
uint32 MemoryStream::release() {
  const uint32 n = refs_.drop_ref();
  if (n == 0) delete this;
  return n;
}

// Reads what is left when more is asked for: with 10 bytes and the position at 8, a request for 5
// gives 2 and moves to 10. The end of the data still returns kResultOk, so the reader has to look
// at the count.
tresult MemoryStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
  std::lock_guard lock(mutex_);
  const std::int64_t size = static_cast<std::int64_t>(data_.size());
  const std::int64_t left = position_ < size ? size - std::max<std::int64_t>(position_, 0) : 0;
  std::int64_t n = std::min<std::int64_t>(std::max(numBytes, 0), left);
  if (buffer && n > 0) {
    std::memcpy(buffer, data_.data() + std::max<std::int64_t>(position_, 0), static_cast<std::size_t>(n));
    position_ = std::max<std::int64_t>(position_, 0) + n;
  } else if (!buffer) {
    // Without a buffer nothing is copied and the position stays, so the count has to be zero too.
    n = 0;
  }
  if (numBytesRead) *numBytesRead = static_cast<int32>(n);
  return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32 numBytes, int32* numBytesWritten) {
  std::lock_guard lock(mutex_);
  const std::int64_t n = std::max(numBytes, 0);
  const std::int64_t pos = std::max<std::int64_t>(position_, 0);
  // Worked out in 64 bits, so a position plus a 32-bit count does not wrap before the size check.
  const std::int64_t end = pos + n;
  // Refusing before the resize leaves data and position as they were.
  if (!buffer || end > kMaxSize) return kResultFalse;
  // Writing inside the data overwrites it and grows only what is needed: 8 bytes at position 4 of
  // a 10-byte stream make it 12 long.
  if (static_cast<std::int64_t>(data_.size()) < end) data_.resize(static_cast<std::size_t>(end), 0);
  if (n > 0) std::memcpy(data_.data() + pos, buffer, static_cast<std::size_t>(n));
  position_ = end;
  // The count written, never a negative request.
  if (numBytesWritten) *numBytesWritten = static_cast<int32>(n);
  return kResultOk;
}

tresult MemoryStream::seek(int64 pos, int32 mode, int64* result) {
  std::lock_guard lock(mutex_);
  const std::int64_t size = static_cast<std::int64_t>(data_.size());
  std::int64_t base = 0;
  switch (mode) {
    case kIBSeekSet:
      base = 0;
      break;
    case kIBSeekCur:
      base = position_;
      break;
    case kIBSeekEnd:
      base = size;
      break;
    default:
      return kInvalidArgument;
  }
  std::int64_t target = 0;
  // An overflowing sum is replaced by the nearest limit, which the clamp below then brings into
  // range.
  if (__builtin_add_overflow(base, pos, &target))
    target = pos > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  // The position stays inside the data, unlike in a file: with 10 bytes, 5 past the end lands on
  // 10 and 8 back from 3 lands on 0.
  position_ = std::clamp<std::int64_t>(target, 0, size);
  if (result) *result = position_;
  return kResultOk;
}

tresult MemoryStream::tell(int64* pos) {
  if (!pos) return kInvalidArgument;
  std::lock_guard lock(mutex_);
  *pos = std::max<std::int64_t>(position_, 0);
  return kResultOk;
}

// Needed between a plug-in writing its state and another object reading it, because both share the
// one position.
void MemoryStream::rewind() {
  std::lock_guard lock(mutex_);
  position_ = 0;
}
std::int64_t MemoryStream::position() {
  std::lock_guard lock(mutex_);
  return position_;
}
std::vector<std::uint8_t> MemoryStream::bytes() {
  std::lock_guard lock(mutex_);
  return data_;
}
std::vector<std::uint8_t> MemoryStream::take_bytes() {
  std::lock_guard lock(mutex_);
  // The data leaves with the caller, so the position returns to the start of the now empty stream.
  position_ = 0;
  return std::exchange(data_, {});
}

// ---- EventList -------------------------------------------------------------------------------------

EventList::EventList(std::size_t max_events) : max_events_(max_events) {
  events_.reserve(max_events);
}

Ref<EventList> EventList::make(std::size_t max_events) {
  return Ref<EventList>::adopt(new EventList(max_events));
}

tresult EventList::queryInterface(const TUID iid, void** obj) {
  return answer(this, iid, obj, {{&IEventList_iid, this}});
}
uint32 EventList::addRef() {
  return refs_.add_ref();
}
uint32 EventList::release() {
  const uint32 n = refs_.drop_ref();
  if (n == 0) delete this;
  return n;
}

int32 EventList::getEventCount() {
  // The plug-in's calls try the lock instead of waiting for it; while another thread holds it the
  // list simply looks empty.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return 0;
  return static_cast<int32>(std::min<std::size_t>(events_.size(), 2147483647));
}

tresult EventList::getEvent(int32 index, Event* e) {
  if (!e || index < 0) return kInvalidArgument;
  std::unique_lock lock(mutex_, std::try_to_lock);
  // A busy lock gets the same answer as an index past the end, so a caller cannot tell the two
  // apart.
  if (!lock || static_cast<std::size_t>(index) >= events_.size()) return kInvalidArgument;
  *e = events_[static_cast<std::size_t>(index)];
  return kResultOk;
}

tresult EventList::addEvent(Event* e) {
  if (!e) return kInvalidArgument;
  std::unique_lock lock(mutex_, std::try_to_lock);
  // Stopping at max_events_ keeps the vector inside its reservation, so adding an event does not
  // allocate.
  if (!lock || events_.size() >= max_events_) return kResultFalse;
  events_.push_back(*e);
  return kResultOk;
}

void EventList::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// The host's own way in: it waits for the lock, unlike addEvent, so false means only that the list
// is full.
bool EventList::push(const Event& e) {
  std::lock_guard lock(mutex_);
  if (events_.size() >= max_events_) return false;
  events_.push_back(e);
  return true;
}

std::vector<Event> EventList::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

// ---- ParamQueue / ParamChanges ---------------------------------------------------------------------

Ref<ParamQueue> ParamQueue::make() {
  return Ref<ParamQueue>::adopt(new ParamQueue());
}

tresult ParamQueue::queryInterface(const TUID iid, void** obj) {
  return answer(this, iid, obj, {{&IParamValueQueue_iid, this}});
}
uint32 ParamQueue::addRef() {
  return refs_.add_ref();
}
uint32 ParamQueue::release() {
  const uint32 n = refs_.drop_ref();
  if (n == 0) delete this;
  return n;
}

tresult ParamQueue::getPoint(int32 index, int32* sampleOffset, ParamValue* v) {
  // A queue holds a single point, so index 0 is the only valid one, and only once a point has been
  // added.
  if (index != 0 || !sampleOffset || !v || count < 1) return kInvalidArgument;
  *sampleOffset = offset;
  *v = value;
  return kResultOk;
}

// Each call replaces the point, whatever its offset, so the last value written in a block is the
// one that counts.
tresult ParamQueue::addPoint(int32 sampleOffset, ParamValue v, int32* index) {
  offset = sampleOffset;
  value = v;
  count = 1;
  if (index) *index = 0;
  return kResultOk;
}

ParamChanges::ParamChanges(std::size_t queues) {
  queues_.reserve(queues);
  // The queues are all made up front; find_or_take only hands them out, which keeps allocation out
  // of processing.
  for (std::size_t i = 0; i < queues; ++i) queues_.push_back(ParamQueue::make());
}

Ref<ParamChanges> ParamChanges::make(std::size_t queues) {
  return Ref<ParamChanges>::adopt(new ParamChanges(queues));
}

tresult ParamChanges::queryInterface(const TUID iid, void** obj) {
  return answer(this, iid, obj, {{&IParameterChanges_iid, this}});
}
uint32 ParamChanges::addRef() {
  return refs_.add_ref();
}
uint32 ParamChanges::release() {
  const uint32 n = refs_.drop_ref();
  if (n == 0) delete this;
  return n;
}

IParamValueQueue* ParamChanges::getParameterData(int32 index) {
  if (index < 0 || index >= used || static_cast<std::size_t>(index) >= queues_.size()) return nullptr;
  // The pointer is lent: no reference is added, and the queue stays owned by this list.
  return queues_[static_cast<std::size_t>(index)].get();
}

// Returns the queue already taken for this id or takes the next unused one, so an id has at most
// one queue per block. Null means that all queues are taken.
ParamQueue* ParamChanges::find_or_take(ParamID id, int32* index) noexcept {
  const std::size_t in_use =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(used, 0)), queues_.size());
  for (std::size_t i = 0; i < in_use; ++i) {
    if (queues_[i]->id == id) {
      if (index) *index = static_cast<int32>(i);
      return queues_[i].get();
    }
  }
  if (in_use >= queues_.size()) return nullptr;
  ParamQueue* q = queues_[in_use].get();
  q->id = id;
  // Queues are reused from block to block; without this the point of an earlier block would show
  // up under the new id.
  q->count = 0;
  used = static_cast<int32>(in_use + 1);
  if (index) *index = static_cast<int32>(in_use);
  return q;
}

IParamValueQueue* ParamChanges::addParameterData(const ParamID* id, int32* index) {
  if (!id) return nullptr;
  return find_or_take(*id, index);
}

bool ParamChanges::add(ParamID id, double value) noexcept {
  ParamQueue* q = find_or_take(id, nullptr);
  if (!q) return false;
  // Offset 0 puts the change at the start of the block.
  q->addPoint(0, value, nullptr);
  return true;
}

}  // namespace ffi
}  // namespace halvorin::vst3_host
