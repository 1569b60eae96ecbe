// A small VST3 module built against our own interface declarations, for the host's tests.
//
// Classes: a gain effect with a separate controller (parameters, state, latency, connection points), a
// single-object instrument that takes note events, and classes that misbehave (failing initialize, no
// audio processor, a controller that fails to initialise). Compile definitions make variants of the
// module itself (failing entry, no factory, null factory, Linux entry names, slow exit).
// What the host does to the plug-in is written to a log the tests read through exported functions.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef HALVORIN_TEST_FOREIGN_ABI
// Like a third-party plug-in: the same interfaces, declared in the vendor's own namespace.
#define halvorin vendor
#endif
#include <halvorin/vst3_host/abi.hpp>

using namespace halvorin::vst3_host::abi;

namespace {

// ---- shared test state -------------------------------------------------------------------------------

std::mutex g_mutex;
// Guarded by g_mutex. Lines collect here until halvorin_test_clear_log() and are read as one text
// through halvorin_test_log().
std::string g_log;
// These are statics of the module image, so they keep counting while it stays mapped and start
// from 0 again after a real unload.
int g_init_count = 0;
int g_exit_count = 0;
long g_init_thread = 0;
long g_exit_thread = 0;
// Applied to channel 1 by the plain gain path in process(); glide() does not use it.
float g_right_scale = 1.0f;
bool g_refuse_mono = false;
bool g_refuse_all_arrangements = false;
bool g_mono_only = false;
int g_class_count = -2;  // -2: the table's own count
int g_class_info2_calls = 0;
int g_fail_process = 0;  // the next n process calls fail
// Borrowed: setComponentHandler() stores the pointer without adding a reference, and a null from
// the host clears it.
IComponentHandler* g_handler = nullptr;
// Atomic because it is read in getLatencySamples() and add_beats() without g_mutex, while a test
// may change it from another thread.
std::atomic<uint32> g_latency{32};
// The gain smooths a change of its gain that arrives with audio over 256 frames (longer than any latency
// in front of it in the tests, which a render drops at its start), as many effects do, and
// takes one that arrives in a call of no samples (a parameter flush) or with a state at once. Asked for
// by a test, or through the environment by one that runs the host in another process. Asked with "reset"
// (2), it also clears its smoothing when processing starts, as many plug-ins do: it glides from where it
// starts to its setting again unless the flush comes after that.
std::atomic<int> g_smooth{0};

// The stronger of the two requests wins. With 1 from the environment and 2 from
// halvorin_test_smooth() the mode is 2; with "reset" in the environment it is 2 whatever the test
// sets. The variable is read once, at the first call, so a later change of it has no effect.
int smooth_mode() {
  static const int asked = [] {
    const char* v = std::getenv("HALVORIN_TEST_VST3_SMOOTH");
    if (v == nullptr || *v == '\0') return 0;
    return std::string_view(v) == "reset" ? 2 : 1;
  }();
  return std::max(asked, g_smooth.load());
}

bool smoothing() {
  return smooth_mode() > 0;
}

// Takes g_mutex, which is not recursive, so a caller must not hold it. Code that already has the
// lock appends to g_log itself.
void note(const std::string& line) {
  std::lock_guard lock(g_mutex);
  g_log += line;
  g_log += '\n';
}

// What the plug-in hears of the host's timeline in one block.
std::string context_line(const ProcessContext* c) {
  if (!c) return "context none";
  char buf[200];
  // The fields are written whether or not their valid bits are set; the state word at the end lets
  // a test tell which ones count.
  std::snprintf(buf, sizeof buf, "context pos=%lld tempo=%.3f sig=%d/%d music=%.6f bar=%.6f state=0x%x",
                static_cast<long long>(c->projectTimeSamples), c->tempo, c->timeSigNumerator,
                c->timeSigDenominator, c->projectTimeMusic, c->barPositionMusic, c->state);
  return buf;
}

long tid() {
  return static_cast<long>(::syscall(SYS_gettid));
}

// Written out byte by byte these words give 01AB00112233445566778899AABBCCDD, the id the tests
// pass to the host. The controller's id differs in the first word alone.
constexpr Iid kGainCid = make_iid(0x01AB0011, 0x22334455, 0x66778899, 0xAABBCCDD);
constexpr Iid kGainCtrlCid = make_iid(0x01AB0012, 0x22334455, 0x66778899, 0xAABBCCDD);
constexpr Iid kSynthCid = make_iid(0x02000000, 0x00000000, 0x00000000, 0x00000001);
constexpr Iid kBadInitCid = make_iid(0x03000000, 0x00000000, 0x00000000, 0x00000001);
constexpr Iid kNoProcCid = make_iid(0x04000000, 0x00000000, 0x00000000, 0x00000001);
constexpr Iid kBadCtrlCid = make_iid(0x05000000, 0x00000000, 0x00000000, 0x00000001);
constexpr Iid kBadCtrlCtrlCid = make_iid(0x05000000, 0x00000000, 0x00000000, 0x00000002);

// Compares the 16 raw bytes, which may contain zeros, so a string comparison would stop early. A
// null id matches nothing.
bool same(const char* a, const Iid& b) {
  return a && std::memcmp(a, b.bytes, 16) == 0;
}

// Clears the whole field first, so the last byte stays zero when the text fills the other cap - 1
// bytes, and no stale bytes are handed to the host.
void copy_str(char* dst, std::size_t cap, const char* src) {
  std::memset(dst, 0, cap);
  std::strncpy(dst, src, cap - 1);
}

// The target must have room for 128 characters. At most 127 are copied, which keeps the
// terminating zero. Going through unsigned char stops a byte above 127 from being sign-extended.
void copy_u16(TChar* dst, const char* src) {
  std::memset(dst, 0, 128 * sizeof(TChar));
  for (int i = 0; src[i] && i < 127; ++i) dst[i] = static_cast<TChar>(static_cast<unsigned char>(src[i]));
}

// The count starts at 1, which is the creator's reference, and the release() that reaches 0
// deletes the object. One pair of overrides in the final class serves all its interface bases, so
// a reference taken through one interface can be released through another.
#define REFCOUNT                \
  std::atomic<uint32> refs_{1}; \
  uint32 addRef() override {    \
    return ++refs_;             \
  }                             \
  uint32 release() override {   \
    const uint32 n = --refs_;   \
    if (n == 0) delete this;    \
    return n;                   \
  }

// The caller casts to the requested interface first, because with several bases each one has its
// own address inside the object. The added reference belongs to whoever receives the pointer.
template <class T>
tresult answer(T* self, FUnknown* face, void** obj) {
  *obj = face;
  self->addRef();
  return kResultOk;
}

// ---- the gain effect -----------------------------------------------------------------------------------

// Parameter ids of the gain effect.
enum : ParamID { kGain = 0, kMode = 1, kBypass = 2, kFreq = 3, kHidden = 4, kEnable = 5 };

// Maps 0..1 linearly to -60..+12 dB: 0.5 gives -24 dB, and 0 dB sits at 60/72, about 0.8333.
double gain_plain(double n) {
  return -60.0 + n * 72.0;
}
double gain_norm(double db) {
  return (db + 60.0) / 72.0;
}

// The controller's own declared gain; the processor starts at 0 dB either way. A controller whose
// defaults differ from where its processor starts (the processor's state tells it where that is).
#ifdef HALVORIN_TEST_CONTROLLER_DEFAULTS
const double kControllerGain = 0.0;
#else
// About 0.8333, the value the processor starts with. The 0.0 of the other branch stands for -60
// dB.
const double kControllerGain = gain_norm(0.0);
#endif
// A logarithmic scale from 20 Hz at 0 to 20000 Hz at 1, so the middle, 0.5, is about 632 Hz.
double freq_plain(double n) {
  return 20.0 * std::pow(1000.0, n);
}
// The inverse of freq_plain(): 1000 Hz gives log(50) / log(1000), about 0.566. The frequency must
// be above zero.
double freq_norm(double hz) {
  return std::log(hz / 20.0) / std::log(1000.0);
}

// A null stream, a failed read and a short read all give false. The target may be partly written
// by then, so the gain's setState() reads into locals and changes its members after success.
bool read_all(IBStream* s, void* dst, int32 n) {
  int32 got = 0;
  return s && s->read(dst, n, &got) == kResultOk && got == n;
}

// A connection point that only notes its calls, as "<who>.connect" and "<who>.disconnect".
class NotedConnection : public IConnectionPoint {
 public:
  // Keeps the pointer and not a copy, so the name must outlive the object; the derived classes
  // pass string literals.
  explicit NotedConnection(const char* who) : who_(who) {}
  tresult connect(IConnectionPoint*) override {
    note(std::string(who_) + ".connect");
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint*) override {
    note(std::string(who_) + ".disconnect");
    return kResultOk;
  }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  const char* who_;
};

// The processing half of the gain. Parameter changes reach it through process() and saved values
// through setState(); it holds its own copies and shares none with GainController. Host calls are
// noted in the log, and the g_ switches make it refuse arrangements, fail blocks or smooth its
// gain.
class GainComponent final : public IComponent, public IAudioProcessor, public NotedConnection {
 public:
  // The id given here is what getControllerClassId() answers. The "Bad Controller" class is this
  // same component paired with the controller that fails to initialise.
  explicit GainComponent(const Iid& controller) : NotedConnection("comp"), controller_(controller) {}
  REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    // FUnknown is a base of several interfaces here, so the cast has to name one. Using IComponent
    // each time gives the object a single identity pointer.
    if (same(iid, FUnknown_iid) || same(iid, IComponent_iid) || same(iid, IPluginBase_iid))
      return answer(this, static_cast<IComponent*>(this), obj);
    if (same(iid, IAudioProcessor_iid)) return answer(this, static_cast<IAudioProcessor*>(this), obj);
    if (same(iid, IConnectionPoint_iid)) return answer(this, static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    // The out pointer is cleared before refusing, so the host does not read a leftover value.
    return kNoInterface;
  }
  tresult initialize(FUnknown* context) override {
    IHostApplication* app = nullptr;
    // The host's name is asked for through the context. Without one, or without IHostApplication,
    // nothing is logged and initialize still succeeds.
    if (context &&
        context->queryInterface(IHostApplication_iid.bytes, reinterpret_cast<void**>(&app)) == kResultOk) {
      String128 name{};
      app->getName(name);
      std::string host;
      // The buffer starts zeroed, which ends the loop. Characters are narrowed to one byte, so the
      // logged name is right for plain ASCII.
      for (int i = 0; name[i]; ++i) host.push_back(static_cast<char>(name[i]));
      note("comp.initialize host=" + host);
      // Gives back the reference that queryInterface handed out.
      app->release();
    }
    return kResultOk;
  }
  tresult terminate() override {
    note("comp.terminate");
    return kResultOk;
  }
  tresult getControllerClassId(TUID cid) override {
    std::memcpy(cid, controller_.bytes, 16);
    return kResultOk;
  }
  tresult setIoMode(int32) override { return kResultOk; }
  // One audio bus in each direction and no event buses.
  int32 getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
  tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo* bus) override {
    if (type != kAudio || index != 0 || !bus) return kInvalidArgument;
    bus->mediaType = kAudio;
    bus->direction = dir;
    // An arrangement is a bit mask with one bit per speaker, so the number of set bits is the
    // number of channels: two for stereo, one for mono.
    bus->channelCount = std::popcount(dir == kInput ? in_ : out_);
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo*, RoutingInfo*) override { return kNotImplemented; }
  tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) override {
    note("activateBus " + std::to_string(type) + " " + std::to_string(dir) + " " + std::to_string(index) +
         " " + std::to_string(state));
    return kResultOk;
  }
  tresult setActive(TBool state) override {
    note(std::string("setActive ") + (state ? "1" : "0"));
    return kResultOk;
  }
  // The state is two doubles, gain then frequency, both normalized, in the order getState() writes
  // them. GainController::setComponentState() reads the same layout, so the three must change
  // together. The mode is not part of it and travels in the controller's state.
  tresult setState(IBStream* s) override {
    double v[2];
    if (!read_all(s, v, sizeof v)) return kResultFalse;
    gain_ = v[0];
    freq_ = v[1];
    // Ends a running glide, so the next block uses the restored gain from its first frame.
    glide_ = 0;
    note("comp.setState");
    return kResultOk;
  }
  tresult getState(IBStream* s) override {
    double v[2] = {gain_, freq_};
    int32 written = 0;
    return s->write(v, sizeof v, &written);
  }

  // Accepts one input and one output bus with equal arrangements, mono or stereo. An ordinary
  // refusal leaves the current arrangement as it was, and an accepted one is logged with its
  // channel count.
  tresult setBusArrangements(SpeakerArrangement* ins, int32 nin, SpeakerArrangement* outs,
                             int32 nout) override {
    if (g_mono_only) {  // keeps one channel whatever it is asked for
      // Switches to mono even when the request is refused, so getBusArrangement() then tells the
      // host what the plug-in settled on.
      in_ = out_ = kMono;
      return nin == 1 && nout == 1 && ins[0] == kMono && outs[0] == kMono ? kResultOk : kResultFalse;
    }
    if (g_refuse_all_arrangements || nin != 1 || nout != 1) return kResultFalse;
    if (ins[0] != outs[0] || (ins[0] != kStereo && ins[0] != kMono)) return kResultFalse;
    if (ins[0] == kMono && g_refuse_mono) return kResultFalse;
    in_ = ins[0];
    out_ = outs[0];
    note("arrangement " + std::to_string(std::popcount(in_)));
    return kResultOk;
  }
  tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement* arr) override {
    if (index != 0 || !arr) return kInvalidArgument;
    *arr = dir == kInput ? in_ : out_;
    return kResultOk;
  }
  // Only 32-bit samples are accepted, which is why the processing code reads channelBuffers32
  // without asking for the format.
  tresult canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  uint32 getLatencySamples() override { return g_latency.load(); }
  tresult setupProcessing(ProcessSetup* setup) override {
    note("setup rate=" + std::to_string(static_cast<int>(setup->sampleRate)) +
         " block=" + std::to_string(setup->maxSamplesPerBlock));
    return kResultOk;
  }
  tresult setProcessing(TBool state) override {
    note(std::string("setProcessing ") + (state ? "1" : "0"));
    // In the reset mode the gain starts again from unity and glides for 256 frames. A flush that
    // follows sets glide_ to 0, so the setting then applies at once; a flush sent before this call
    // cannot do that.
    if (state && smooth_mode() == 2) {
      heard_ = 1.0f;
      glide_ = 256;
    }
    return kResultOk;
  }
  // The order matters: a requested failure returns before parameters are read, so it changes no
  // gain and logs nothing. Then changes are taken and logged, a flush stops there, and a call with
  // samples goes on to compute the gain and write audio.
  tresult process(ProcessData* d) override {
    // A test of the host's isolation asks through the environment for a crash at the 100th block.
    if (const char* fault = std::getenv("HALVORIN_TEST_VST3_FAULT");
        fault && std::string_view(fault) == "crash-process-100" && d->numSamples > 0 && ++calls_ == 100) {
      // The pointer is to volatile so that the compiler keeps the store.
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    }
    {
      // The inner block releases the lock before note() takes it again further down. Flushes use
      // up requested failures too: with 2 set, a flush and the block after it both fail.
      std::lock_guard lock(g_mutex);
      if (g_fail_process > 0) {
        --g_fail_process;
        return kInternalError;
      }
    }
    // A call of no samples only brings parameter changes (a parameter flush).
    const bool flush = d->numSamples == 0;
    // A flush does not touch the process context, but a call with samples takes its position from
    // it and so has to bring one.
    std::string line = flush ? std::string("flush")
                             : "process n=" + std::to_string(d->numSamples) +
                                   " pos=" + std::to_string(d->processContext->projectTimeSamples);
    // Kept to see below whether this call changed the gain; a repeated equal value must not
    // restart the glide.
    const double before = gain_;
    if (IParameterChanges* pc = d->inputParameterChanges) {
      for (int32 i = 0; i < pc->getParameterCount(); ++i) {
        IParamValueQueue* q = pc->getParameterData(i);
        int32 off = 0;
        double v = 0;
        // Takes the last point of the queue and uses it for the whole block, whatever its offset.
        // Points of 0.2 at frame 0 and 0.8 at frame 100 set the gain to 0.8 from frame 0; the
        // offset appears only in the log.
        if (q->getPoint(q->getPointCount() - 1, &off, &v) != kResultOk) continue;
        char buf[64];
        std::snprintf(buf, sizeof buf, " %u@%d=%.4f", q->getParameterId(), off, v);
        line += buf;
        // Gain and mode act on the sound. Other ids are logged and otherwise left alone.
        if (q->getParameterId() == kGain) gain_ = v;
        if (q->getParameterId() == kMode) mode_ = v;
      }
    }
    note(line);
    if (flush) {
      // A change that comes without audio applies at once: with no frames left, glide() jumps to
      // the new gain in the next block.
      glide_ = 0;
      return kResultOk;
    }
    note(context_line(d->processContext));
    // Decibels to a linear factor: a normalized 0.8333 is 0 dB and gives 1.0, 1.0 is +12 dB and
    // gives about 3.98, and 0 is -60 dB and gives 0.001.
    const float g = static_cast<float>(std::pow(10.0, gain_plain(gain_) / 20.0));
    if (smoothing()) {
      // A change during a glide starts a new 256 frames from the gain reached so far, so there is
      // no jump.
      if (gain_ != before) glide_ = 256;
      return glide(d, g);
    }
    const int32 ch = d->outputs[0].numChannels;
    for (int32 c = 0; c < ch; ++c) {
      // An output channel beyond the inputs takes the last input channel, so a mono input feeds
      // both sides of a stereo output.
      const float* in = d->inputs[0].channelBuffers32[std::min(c, d->inputs[0].numChannels - 1)];
      float* out = d->outputs[0].channelBuffers32[c];
      const float scale = c == 1 ? g_right_scale : 1.0f;
      for (int32 f = 0; f < d->numSamples; ++f) out[f] = in[f] * g * scale;
    }
    // Mode has three steps, 0, 0.5 and 1, so 1.0 is the last one exactly. While smoothing is on,
    // the function has returned before this line and no beats are added.
    if (mode_ == 1.0) add_beats(d);
    return kResultOk;
  }
  uint32 getTailSamples() override { return 100; }

 private:
  // At its last mode the gain follows the song: a click of 0.5 on every channel at each sample a beat of
  // the host's timeline falls on (while it plays), reckoned from the block's musical position and tempo
  // alone, as a tempo-synced effect reckons its beats, and heard as late as the latency the gain reports.
  void add_beats(ProcessData* d) {
    const ProcessContext* c = d->processContext;
    // The position and tempo are used only if the host marks them valid and the transport is
    // playing.
    constexpr uint32 kNeeded = kPlaying | kTempoValid | kProjectTimeMusicValid;
    // frames_ is a running count over blocks, and first is this block's start in it. It advances
    // even when the transport is stopped, so clicks already waiting keep their distance.
    const auto first = frames_;
    frames_ += static_cast<std::uint64_t>(std::max(d->numSamples, 0));
    if (c != nullptr && (c->state & kNeeded) == kNeeded && c->tempo > 0.0 && c->sampleRate > 0.0) {
      // At 120 beats a minute and 48000 Hz this is 24000 samples.
      const double per_beat = 60.0 * c->sampleRate / c->tempo;  // samples
      // A position a hair past a beat (rounding in the host's conversion) is on it.
      for (double k = std::ceil(c->projectTimeMusic - 1e-6);; k += 1.0) {
        // At those rates, a block of 8000 frames starting at beat 1.75 finds beat 2 at 0.25 *
        // 24000 = 6000, inside the block. Beat 3 would fall at 30000, which ends the loop.
        const long long at = std::llround((k - c->projectTimeMusic) * per_beat);
        if (at >= d->numSamples) break;
        // Stored as an absolute frame with the latency added. With a latency of 32, a beat at
        // frame 7990 of an 8000-frame block is heard at frame 22 of the next one.
        if (at >= 0) clicks_.push_back(first + static_cast<std::uint64_t>(at) + g_latency.load());
      }
    }
    // Clicks due before the end of this block are added to every output channel and removed; later
    // ones wait. The test against first comes before the subtraction because the numbers are
    // unsigned and would wrap.
    std::erase_if(clicks_, [&](std::uint64_t at) {
      if (at >= frames_) return false;
      for (int32 ch = 0; at >= first && ch < d->outputs[0].numChannels; ++ch)
        d->outputs[0].channelBuffers32[ch][at - first] += 0.5f;
      return true;
    });
  }

  // Moves the gain applied towards `target` by an equal step a frame while frames of the glide remain.
  tresult glide(ProcessData* d, float target) {
    const int32 ch = d->outputs[0].numChannels;
    // Frames are the outer loop, so all channels of a frame get the same gain and the glide
    // advances once a frame.
    for (int32 f = 0; f < d->numSamples; ++f) {
      if (glide_ > 0) {
        // Dividing what is left by the frames left makes the steps equal, and the last one divides
        // by 1 and lands on the target. From 1.0 to 0.5 over 256 frames each step is about
        // -0.00195.
        heard_ += (target - heard_) / static_cast<float>(glide_);
        --glide_;
      } else {
        heard_ = target;
      }
      for (int32 c = 0; c < ch; ++c) {
        const float* in = d->inputs[0].channelBuffers32[std::min(c, d->inputs[0].numChannels - 1)];
        d->outputs[0].channelBuffers32[c][f] = in[f] * heard_;
      }
    }
    return kResultOk;
  }

  Iid controller_;
  // Stereo until the host sets another arrangement; getBusInfo() and getBusArrangement() both
  // answer from these two.
  SpeakerArrangement in_ = kStereo;
  SpeakerArrangement out_ = kStereo;
  double gain_ = gain_norm(0.0);
  double freq_ = freq_norm(1000.0);
  double mode_ = 0.0;                  // normalized
  std::uint64_t frames_ = 0;           // processed at the last mode
  std::vector<std::uint64_t> clicks_;  // the frames the beats still to come are heard at
  float heard_ = 1.0f;  // the gain applied while smoothing
  // Frames left of the current glide; 0 means that the target applies directly.
  int glide_ = 0;
  // Counts calls with samples, and only while the crash is asked for through the environment.
  long calls_ = 0;
};

// The editing half of the gain. Its values_ are indexed by parameter id and change through
// setParamNormalized(), setComponentState() and setState(); nothing here passes them to the
// component, which is the host's work. Calls are logged with the prefix "ctrl".
class GainController final : public IEditController, public NotedConnection {
 public:
  explicit GainController(bool fail_init) : NotedConnection("ctrl"), fail_init_(fail_init) {}
  REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, FUnknown_iid) || same(iid, IEditController_iid) || same(iid, IPluginBase_iid))
      return answer(this, static_cast<IEditController*>(this), obj);
    if (same(iid, IConnectionPoint_iid)) return answer(this, static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  tresult initialize(FUnknown*) override {
    note("ctrl.initialize");
    // The failing variant logs the call first, so a test can see that initialize was reached.
    return fail_init_ ? kResultFalse : kResultOk;
  }
  tresult terminate() override {
    note("ctrl.terminate");
    return kResultOk;
  }
  // Takes the component's two doubles, which replace the controller's starting gain and frequency.
  // This is how the controller learns the processor's values when its own defaults differ.
  tresult setComponentState(IBStream* s) override {
    double v[2];
    if (!read_all(s, v, sizeof v)) return kResultFalse;
    values_[kGain] = v[0];
    values_[kFreq] = v[1];
    note("ctrl.setComponentState");
    return kResultOk;
  }
  // The controller's own state is 12 bytes: four tag characters and then the mode as a double.
  // They are read one after the other, so no padding comes between them, and the tag goes into the
  // log line.
  tresult setState(IBStream* s) override {
    char tag[4];
    if (!read_all(s, tag, 4)) return kResultFalse;
    double mode = 0;
    if (!read_all(s, &mode, sizeof mode)) return kResultFalse;
    // Set after both reads succeeded, so a short state leaves the mode unchanged.
    values_[kMode] = mode;
    note("ctrl.setState " + std::string(tag, 4));
    return kResultOk;
  }
  tresult getState(IBStream* s) override {
    int32 n = 0;
    // The const_cast is there because write() takes a non-const pointer; the literal is a source
    // to read from.
    s->write(const_cast<char*>("CTRL"), 4, &n);
    return s->write(&values_[kMode], sizeof(double), &n);
  }
  int32 getParameterCount() override { return 6; }
  tresult getParameterInfo(int32 index, ParameterInfo* info) override {
    if (index < 0 || index > 5 || !info) return kInvalidArgument;
    // Index and id are the same number for this plug-in, 0 to 5; the instrument below differs.
    info->id = static_cast<ParamID>(index);
    const char* titles[] = {"Gain", "Mode", "Bypass", "Freq", "Hidden", "Enable"};
    // The spaces in " dB " here, and in " Soft " further down, reach the host as they are, so
    // trimming is left to it.
    const char* units[] = {" dB ", "", "", "Hz", "", ""};
    copy_u16(info->title, titles[index]);
    copy_u16(info->units, units[index]);
    copy_u16(info->shortTitle, "x");
    // The step count is one less than the number of values: 2 gives Mode three positions, 1 makes
    // a switch, and 0 means continuous.
    info->stepCount = index == kMode ? 2 : (index == kBypass || index == kEnable) ? 1 : 0;
    // A declared default can differ from the current value in values_. Freq declares 0.0, which is
    // 20 Hz, but starts at 1000 Hz; Enable declares 0.5, halfway between its two positions, but
    // starts at 1.0.
    info->defaultNormalizedValue = index == kGain     ? kControllerGain
                                   : index == kEnable ? 0.5
                                   : index == kFreq   ? 0.0
                                                      : 0.0;
    // The flags are exclusive here: Bypass and Hidden are not marked as automatable, the other
    // four are.
    info->flags = index == kBypass ? kIsBypass : index == kHidden ? kIsHidden : kCanAutomate;
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID id, ParamValue v, String128 text) override {
    // Only Mode has texts of its own; for other ids the refusal leaves the wording to the host.
    if (id != kMode) return kResultFalse;
    const char* labels[] = {" Soft ", "Hard", ""};
    // Rounds to the nearest of the three steps: 0.2 gives " Soft ", 0.5 gives "Hard", and 1.0
    // gives the empty label. The clamp keeps values outside 0..1 within the table.
    copy_u16(text, labels[std::clamp(static_cast<int>(std::lround(v * 2)), 0, 2)]);
    return kResultOk;
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue*) override { return kResultFalse; }
  ParamValue normalizedParamToPlain(ParamID id, ParamValue v) override {
    if (id == kGain) return gain_plain(v);
    if (id == kFreq) return freq_plain(v);
    return v;
  }
  ParamValue plainParamToNormalized(ParamID id, ParamValue v) override {
    if (id == kGain) return gain_norm(v);
    if (id == kFreq) return freq_norm(v);
    return v;
  }
  // An id outside the table reads as 0.0, while setParamNormalized() refuses it.
  ParamValue getParamNormalized(ParamID id) override { return id < 6 ? values_[id] : 0.0; }
  tresult setParamNormalized(ParamID id, ParamValue v) override {
    if (id >= 6) return kInvalidArgument;
    values_[id] = v;
    char buf[64];
    std::snprintf(buf, sizeof buf, "ctrl.setParamNormalized %u=%.4f", id, v);
    // Logged with the value, so a test can tell values the host pushed from those that arrived
    // with a state.
    note(buf);
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* h) override {
    // Logged before the lock is taken, because note() locks the same mutex.
    note(h ? "ctrl.setComponentHandler" : "ctrl.setComponentHandler null");
    std::lock_guard lock(g_mutex);
    g_handler = h;
    return kResultOk;
  }
  IPlugView* createView(FIDString) override { return nullptr; }

 private:
  bool fail_init_;
  // In the order of the parameter ids, and normalized.
  double values_[6] = {kControllerGain, 0.0, 0.0, freq_norm(1000.0), 0.0, 1.0};
};

// ---- the instrument: one object for component, processor and controller --------------------------------

class Synth final : public IComponent, public IAudioProcessor, public IEditController {
 public:
  // A single count for all three roles, so the object lives until the host has released its
  // component, processor and controller pointers.
  REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, FUnknown_iid) || same(iid, IComponent_iid) || same(iid, IPluginBase_iid))
      return answer(this, static_cast<IComponent*>(this), obj);
    if (same(iid, IAudioProcessor_iid)) return answer(this, static_cast<IAudioProcessor*>(this), obj);
    // Unlike the gain, the component itself answers for the controller interface, so the host gets
    // a pointer into the same object.
    if (same(iid, IEditController_iid)) return answer(this, static_cast<IEditController*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override {
    note("synth.terminate");
    return kResultOk;
  }
  // Refusing means that there is no separate controller class to create.
  tresult getControllerClassId(TUID) override { return kResultFalse; }
  tresult setIoMode(int32) override { return kResultOk; }
  // One audio output and one event input; audio input and event output have none.
  int32 getBusCount(MediaType type, BusDirection dir) override {
    if (type == kAudio) return dir == kOutput ? 1 : 0;
    return dir == kInput ? 1 : 0;
  }
  tresult getBusInfo(MediaType, BusDirection, int32, BusInfo*) override { return kResultFalse; }
  tresult getRoutingInfo(RoutingInfo*, RoutingInfo*) override { return kNotImplemented; }
  tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) override {
    note("synth.activateBus " + std::to_string(type) + " " + std::to_string(dir) + " " +
         std::to_string(index) + " " + std::to_string(state));
    return kResultOk;
  }
  tresult setActive(TBool) override { return kResultOk; }
  tresult setState(IBStream* s) override {
    // The state is the one level value as a double. Component and controller are the same object,
    // so setComponentState() has nothing left to do.
    return read_all(s, &level_, sizeof level_) ? kResultOk : kResultFalse;
  }
  tresult getState(IBStream* s) override {
    int32 n = 0;
    return s->write(&level_, sizeof level_, &n);
  }
  tresult setBusArrangements(SpeakerArrangement*, int32 nin, SpeakerArrangement* outs, int32 nout) override {
    // Stereo output only.
    return nin == 0 && nout == 1 && outs[0] == kStereo ? kResultOk : kResultFalse;
  }
  tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement* arr) override {
    if (dir != kOutput || index != 0) return kInvalidArgument;
    *arr = kStereo;
    return kResultOk;
  }
  tresult canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  uint32 getLatencySamples() override { return 0; }
  tresult setupProcessing(ProcessSetup*) override { return kResultOk; }
  tresult setProcessing(TBool) override { return kResultOk; }
  // Plays a constant signal whose height is the last note's velocity times the level. Events take
  // effect at their own frame, and the log line lists each one that was taken with its pitch and
  // offset.
  tresult process(ProcessData* d) override {
    // A call of no samples only brings parameter changes (a parameter flush).
    std::string line =
        d->numSamples == 0 ? std::string("synth.flush") : "synth.process n=" + std::to_string(d->numSamples);
    IEventList* ev = d->inputEvents;
    const int32 count = ev ? ev->getEventCount() : 0;
    int32 next = 0;
    // Both channel pointers are fetched before the loop, so output bus 0 needs two channels.
    float* l = d->outputs[0].channelBuffers32[0];
    float* r = d->outputs[0].channelBuffers32[1];
    for (int32 f = 0; f < d->numSamples; ++f) {
      Event e{};
      // Takes the events due by this frame and leaves the next one for a later frame, which relies
      // on events sorted by offset. With a note-on at 64 in a block of 128, frames 0 to 63 keep
      // the old velocity and 64 has the new one. Several events at one offset are taken together,
      // and the last decides.
      while (next < count && ev->getEvent(next, &e) == kResultOk && e.sampleOffset <= f) {
        char buf[64];
        if (e.type == kNoteOnEvent) {
          std::snprintf(buf, sizeof buf, " on%d@%d:%.3f", e.noteOn.pitch, e.sampleOffset, e.noteOn.velocity);
          velocity_ = e.noteOn.velocity;
        } else {
          std::snprintf(buf, sizeof buf, " off%d@%d", e.noteOff.pitch, e.sampleOffset);
          // An event that is not a note-on silences the output whatever its pitch, as there is one
          // velocity for all notes.
          velocity_ = 0.0f;
        }
        line += buf;
        ++next;
      }
      l[f] = velocity_ * static_cast<float>(level_);
      // The right channel is the left one negated, so swapped or duplicated channels show in the
      // output.
      r[f] = -l[f];
    }
    note(line);
    note(context_line(d->processContext));
    return kResultOk;
  }
  uint32 getTailSamples() override { return 0; }

  tresult setComponentState(IBStream*) override { return kResultOk; }
  tresult getParameterCount() override { return 1; }
  tresult getParameterInfo(int32 index, ParameterInfo* info) override {
    if (index != 0) return kInvalidArgument;
    // The id differs from the index 0, so a host that confuses the two addresses the wrong
    // parameter.
    info->id = 10;
    copy_u16(info->title, "Level");
    info->defaultNormalizedValue = 1.0;
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID, ParamValue, String128) override { return kResultFalse; }
  tresult getParamValueByString(ParamID, TChar*, ParamValue*) override { return kResultFalse; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  // There is a single parameter, so the id is not looked at here or in setParamNormalized().
  ParamValue getParamNormalized(ParamID) override { return level_; }
  tresult setParamNormalized(ParamID, ParamValue v) override {
    level_ = v;
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler*) override { return kResultOk; }
  IPlugView* createView(FIDString) override { return nullptr; }

 private:
  double level_ = 1.0;
  float velocity_ = 0.0f;
};

// ---- misbehaving classes -------------------------------------------------------------------------------

class BadInit final : public IComponent {
 public:
  // One class serves two table rows: with true initialize fails, and with false it succeeds but
  // the object turns out to have no processor.
  explicit BadInit(bool fail_init) : fail_init_(fail_init) {}
  REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    // IAudioProcessor is not among the answers, which is what makes the "No Processor" class fail
    // after a good initialize.
    if (same(iid, FUnknown_iid) || same(iid, IComponent_iid))
      return answer(this, static_cast<IComponent*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  tresult initialize(FUnknown*) override { return fail_init_ ? kResultFalse : kResultOk; }
  tresult terminate() override {
    note("noproc.terminate");
    return kResultOk;
  }
  tresult getControllerClassId(TUID) override { return kResultFalse; }
  tresult setIoMode(int32) override { return kResultOk; }
  int32 getBusCount(MediaType, BusDirection) override { return 0; }
  tresult getBusInfo(MediaType, BusDirection, int32, BusInfo*) override { return kResultFalse; }
  tresult getRoutingInfo(RoutingInfo*, RoutingInfo*) override { return kNotImplemented; }
  tresult activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
  tresult setActive(TBool) override { return kResultOk; }
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream*) override { return kResultOk; }

 private:
  bool fail_init_;
};

// ---- the factory ---------------------------------------------------------------------------------------

struct ClassRow {
  const Iid* cid;
  const char* category;
  const char* name;
  // Sub-categories and vendor reach the host through getClassInfo2() alone. An empty vendor leaves
  // the factory's own to be used.
  const char* sub;
  const char* vendor;
};

// The tests read rows by index, so the order matters, and the number of rows is also the index at
// which getClassInfo() describes "Legacy".
const ClassRow kClasses[] = {
    {&kGainCid, "Audio Module Class", "Test Gain", "Fx|Dynamics", ""},
    {&kGainCtrlCid, "Component Controller Class", "Test Gain Controller", "", ""},
    {&kSynthCid, "Audio Module Class", "alpha synth", "Instrument|Synth", "Synth Works"},
    {&kBadInitCid, "Audio Module Class", "Bad Init", "Fx", ""},
    {&kNoProcCid, "Audio Module Class", "No Processor", "Fx", ""},
    {&kBadCtrlCid, "Audio Module Class", "Bad Controller", "Fx|Delay", ""},
    {&kGainCid, "Audio Module Class", "Test Gain Again", "Fx", ""},  // listed twice: the first wins
};

// Describes and creates the classes. Rows come from kClasses through either class-info method,
// while createInstance() goes by class id and ignores the claimed count. The host owns the factory
// through its reference count.
class Factory final : public IPluginFactory2 {
 public:
  REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, FUnknown_iid) || same(iid, IPluginFactory_iid) || same(iid, IPluginFactory2_iid))
      return answer(this, static_cast<IPluginFactory2*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    std::memset(info, 0, sizeof *info);
    // The padding is passed on as it is; the tests expect the host to show the name trimmed.
    copy_str(info->vendor, sizeof info->vendor, "  Halvorin Tests ");
    return kResultOk;
  }
  int32 countClasses() override {
    std::lock_guard lock(g_mutex);
    // Any setting but -2 is answered as it is, so a test can claim far more classes than the table
    // has, or a negative number.
    return g_class_count == -2 ? static_cast<int32>(std::size(kClasses)) : g_class_count;
  }
  tresult getClassInfo(int32 index, PClassInfo* info) override {
    constexpr int32 rows = static_cast<int32>(std::size(kClasses));
    // Reached only when the claimed count is above the seven rows. getClassInfo2() refuses this
    // index, so the host has to fall back to this method.
    if (index == rows) {  // a class only the first interface describes
      const Iid legacy = make_iid(0x06000000, 0, 0, 1);
      std::memcpy(info->cid, legacy.bytes, 16);
      copy_str(info->category, sizeof info->category, "Audio Module Class");
      copy_str(info->name, sizeof info->name, "Legacy");
      return kResultOk;
    }
    if (index < 0 || index >= rows) return kInvalidArgument;
    const ClassRow& r = kClasses[index];
    std::memcpy(info->cid, r.cid->bytes, 16);
    copy_str(info->category, sizeof info->category, r.category);
    copy_str(info->name, sizeof info->name, r.name);
    return kResultOk;
  }
  tresult getClassInfo2(int32 index, PClassInfo2* info) override {
    {
      std::lock_guard lock(g_mutex);
      // Counted before the index check, so refused calls count too. That lets a test see how many
      // rows the host tried to read.
      ++g_class_info2_calls;
    }
    if (index < 0 || index >= static_cast<int32>(std::size(kClasses))) return kInvalidArgument;
    const ClassRow& r = kClasses[index];
    std::memcpy(info->cid, r.cid->bytes, 16);
    copy_str(info->category, sizeof info->category, r.category);
    copy_str(info->name, sizeof info->name, r.name);
    copy_str(info->subCategories, sizeof info->subCategories, r.sub);
    copy_str(info->vendor, sizeof info->vendor, r.vendor);
    copy_str(info->version, sizeof info->version, "1.2.3");
    copy_str(info->sdkVersion, sizeof info->sdkVersion, "VST 3.7");
    return kResultOk;
  }
  // The made object starts with one reference and queryInterface adds the host's. Releasing the
  // first one leaves the host as sole owner or, if the interface is not supported, deletes the
  // object at once.
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    *obj = nullptr;
    FUnknown* made = nullptr;
    if (same(cid, kGainCid))
      made = static_cast<IComponent*>(new GainComponent(kGainCtrlCid));
    else if (same(cid, kBadCtrlCid))
      made = static_cast<IComponent*>(new GainComponent(kBadCtrlCtrlCid));
    else if (same(cid, kGainCtrlCid))
      made = static_cast<IEditController*>(new GainController(false));
    else if (same(cid, kBadCtrlCtrlCid))
      made = static_cast<IEditController*>(new GainController(true));
    else if (same(cid, kSynthCid))
      made = static_cast<IComponent*>(new Synth());
    else if (same(cid, kBadInitCid))
      made = static_cast<IComponent*>(new BadInit(true));
    else if (same(cid, kNoProcCid))
      made = static_cast<IComponent*>(new BadInit(false));
    // Ids without a class behind them end here with a null result, among them the "Legacy" class,
    // which is described but cannot be made.
    if (!made) return kResultFalse;
    const tresult r = made->queryInterface(iid, obj);
    made->release();
    return r;
  }
};

bool enter() {
  // Sleeps before taking the lock, so the log and the test controls stay usable while an entry is
  // slow.
  if (std::getenv("HALVORIN_TEST_SLOW_INIT")) std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::lock_guard lock(g_mutex);
  // Counted before the variants below throw or return false, so a failed entry is visible as well.
  ++g_init_count;
  g_init_thread = tid();
  // Appended directly, because note() would lock g_mutex a second time.
  g_log += "InitDll\n";
#ifdef HALVORIN_TEST_ENTRY_THROWS
  throw std::runtime_error("module entry throws on purpose");
#endif
#ifdef HALVORIN_TEST_INIT_FAILS
  return false;
#else
  return true;
#endif
}

bool leave() {
#ifdef HALVORIN_TEST_SLOW_EXIT
  // Sleeps before anything is printed or counted, so while the host waits no sign of the exit can
  // be seen.
  std::this_thread::sleep_for(std::chrono::seconds(30));
#endif
  // Standard error can be matched by a parent process, while the log is lost when the process
  // ends.
  if (std::getenv("HALVORIN_TEST_EXIT_PRINT")) std::fprintf(stderr, "ExitDll %s\n", HALVORIN_TEST_NAME);
  std::lock_guard lock(g_mutex);
  ++g_exit_count;
  g_exit_thread = tid();
  g_log += "ExitDll\n";
  return true;
}

}  // namespace

extern "C" {

#ifdef HALVORIN_TEST_LINUX_ENTRY
// ModuleEntry and ModuleExit replace InitDll and ExitDll in this variant and do the same work. The
// handle passed in is not used. Default visibility keeps the symbol findable when the rest of the
// module is built hidden.
__attribute__((visibility("default"))) bool ModuleEntry(void*) {
  return enter();
}
__attribute__((visibility("default"))) bool ModuleExit() {
  return leave();
}
#else
__attribute__((visibility("default"))) bool InitDll() {
  return enter();
}
__attribute__((visibility("default"))) bool ExitDll() {
  return leave();
}
#endif

#ifndef HALVORIN_TEST_NO_FACTORY
// Three variants differ here: without the function the symbol lookup fails, with the null one the
// lookup succeeds but yields no factory, and otherwise a new factory is returned.
__attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() {
#ifdef HALVORIN_TEST_NULL_FACTORY
  return nullptr;
#else
  // Every call makes a new factory whose first reference passes to the caller.
  return new Factory();
#endif
}
#endif

// Test controls and observations.
__attribute__((visibility("default"))) int halvorin_test_init_count() {
  return g_init_count;
}
__attribute__((visibility("default"))) int halvorin_test_exit_count() {
  return g_exit_count;
}
__attribute__((visibility("default"))) long halvorin_test_init_thread() {
  return g_init_thread;
}
__attribute__((visibility("default"))) long halvorin_test_exit_thread() {
  return g_exit_thread;
}
// Copies at most cap - 1 bytes and then sets the terminator, so a longer log loses its end. The
// capacity must be at least 1.
__attribute__((visibility("default"))) void halvorin_test_log(char* out, int cap) {
  std::lock_guard lock(g_mutex);
  std::strncpy(out, g_log.c_str(), static_cast<std::size_t>(cap - 1));
  out[cap - 1] = 0;
}
__attribute__((visibility("default"))) void halvorin_test_clear_log() {
  std::lock_guard lock(g_mutex);
  g_log.clear();
}
// Sets all five switches together, so a call also resets those a test does not care about. A scale
// of 1.0 with four zeros gives normal behaviour.
__attribute__((visibility("default"))) void halvorin_test_configure(float right_scale, int refuse_mono,
                                                                    int refuse_all, int fail_process,
                                                                    int mono_only) {
  std::lock_guard lock(g_mutex);
  g_right_scale = right_scale;
  g_refuse_mono = refuse_mono != 0;
  g_refuse_all_arrangements = refuse_all != 0;
  g_fail_process = fail_process;
  g_mono_only = mono_only != 0;
}
// Makes the factory claim `count` classes (-2: its own table); answers how often getClassInfo2 ran.
__attribute__((visibility("default"))) int halvorin_test_class_count(int count) {
  std::lock_guard lock(g_mutex);
  g_class_count = count;
  // Reads and clears the counter in one step under the lock, so each answer covers the calls since
  // the previous one.
  return std::exchange(g_class_info2_calls, 0);
}
// Reports an edit through the last component handler, as the plug-in's own editor would.
__attribute__((visibility("default"))) void halvorin_test_edit(unsigned id, double value) {
  IComponentHandler* h = nullptr;
  {
    std::lock_guard lock(g_mutex);
    // The pointer is copied under the lock and called after it is released. The host may call back
    // into the plug-in from performEdit, and note() would then wait for a lock that this thread
    // still holds.
    h = g_handler;
  }
  if (h) h->performEdit(id, value);
}
__attribute__((visibility("default"))) void halvorin_test_smooth(int mode) {
  g_smooth.store(mode);
}
__attribute__((visibility("default"))) void halvorin_test_change_latency(unsigned samples) {
  // Stored before the host is told, so a host that asks for the latency during the restart call
  // already gets the new value.
  g_latency.store(samples);
  IComponentHandler* h = nullptr;
  {
    std::lock_guard lock(g_mutex);
    h = g_handler;
  }
  if (h) h->restartComponent(kLatencyChanged);
}

}  // extern "C"
