// Live VST3 instances: creation and wiring, configuration, one block of processing, parameters, the
// editor link, and teardown in the order the standard requires.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <halvorin/base/log.hpp>
#include <halvorin/dsp/external.hpp>
#include <halvorin/vst3_host/ffi.hpp>

namespace halvorin::vst3_host::ffi {

using namespace abi;

using dsp::external::guarded;
using dsp::external::guarded_or;

namespace {

constexpr std::string_view kFfiTarget = "halvorin_vst3_host::ffi";
constexpr std::string_view kNoEditorHosting = "VST3 editors are not hosted on this platform yet";

double unit_clamp(double v) {
  return std::clamp(v, 0.0, 1.0);
}

// Stands for a plug-in call that threw. finite turns it into none, so a throw and a value that is
// not finite take the same path.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

// ---- BusBuffers ------------------------------------------------------------------------------------

BusBuffers::BusBuffers(std::span<const std::uint32_t> counts, std::size_t frames) : frames_(frames) {
  // Buses beyond kMaxBuses and channels beyond kMaxChannels get no storage, and bus_count and
  // channels report the reduced numbers.
  const std::size_t n = std::min(counts.size(), kMaxBuses);
  channels_.resize(n);
  pointers_.resize(n);
  buses_.resize(n);
  for (std::size_t b = 0; b < n; ++b) {
    const std::size_t ch = std::min<std::size_t>(counts[b], kMaxChannels);
    channels_[b].assign(ch, std::vector<float>(frames, 0.0f));
    // The pointers stay null until refresh fills them, which has to happen before the buses are
    // given to a plug-in.
    pointers_[b].assign(ch, nullptr);
    buses_[b] = AudioBusBuffers{};
  }
}

std::size_t BusBuffers::bus_count() const noexcept {
  return std::min({channels_.size(), pointers_.size(), buses_.size()});
}

std::size_t BusBuffers::channels(std::size_t bus) const noexcept {
  return bus < channels_.size() ? channels_[bus].size() : 0;
}

// Rebuilds the pointers, channel counts and silence flags from the owned storage. The plug-in can
// write to these structures, so doing this before each call removes whatever the last one left
// there. Without buses the result is null.
AudioBusBuffers* BusBuffers::refresh() noexcept {
  const std::size_t n = bus_count();
  for (std::size_t b = 0; b < n; ++b) {
    auto& ptrs = pointers_[b];
    for (std::size_t c = 0; c < ptrs.size() && c < channels_[b].size(); ++c) ptrs[c] = channels_[b][c].data();
    buses_[b].numChannels = ptrs.size() <= static_cast<std::size_t>(std::numeric_limits<int32>::max())
                                ? static_cast<int32>(ptrs.size())
                                : 0;
    buses_[b].silenceFlags = 0;
    buses_[b].channelBuffers32 = ptrs.data();
  }
  return n ? buses_.data() : nullptr;
}

// ---- EditorLink ------------------------------------------------------------------------------------

std::expected<void, std::string> EditorLink::open() {
  return std::unexpected(std::string(kNoEditorHosting));
}

// The caller must hold mutex_; close and idle share this body without locking twice. Each call
// into the view is guarded on its own, so one that throws does not keep the next from running or
// the view from being released.
void EditorLink::close_locked() {
  if (view_) {
    (void)guarded([&] { view_->removed(); });
    (void)guarded([&] { view_->setFrame(nullptr); });
    view_.reset();
  }
  frame_.reset();
  // The request has been carried out; left set, it would make each later idle close again.
  closed_ = false;
}

void EditorLink::close() {
  std::lock_guard lock(mutex_);
  close_locked();
}

void EditorLink::idle() {
  std::lock_guard lock(mutex_);
  if (closed_) close_locked();
}

bool EditorLink::is_open() {
  std::lock_guard lock(mutex_);
  return false;
}

// Only records the wish. The view is taken down by a later idle or close, not in the middle of the
// call that asked for it.
void EditorLink::request_close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool EditorLink::has_controller() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(controller_);
}

void EditorLink::set_normalized(ParamID id, double value) {
  // A value that is not finite is dropped here, because clamping does not turn NaN into a number.
  if (!std::isfinite(value)) return;
  std::lock_guard lock(mutex_);
  if (controller_) (void)guarded([&] { controller_->setParamNormalized(id, unit_clamp(value)); });
}

// None covers a plain value that is not finite, a link without a controller, a call that throws
// and an answer that is not finite. A finite answer outside the range is clamped, so 1.2 becomes
// 1.
std::optional<double> EditorLink::to_normalized(ParamID id, double plain) {
  if (!std::isfinite(plain)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!controller_) return std::nullopt;
  const auto n = finite(guarded_or(kNaN, [&] { return controller_->plainParamToNormalized(id, plain); }));
  if (!n) return std::nullopt;
  return unit_clamp(*n);
}

std::optional<double> EditorLink::to_plain(ParamID id, double value) {
  std::lock_guard lock(mutex_);
  if (!controller_) return std::nullopt;
  return finite(guarded_or(kNaN, [&] { return controller_->normalizedParamToPlain(id, unit_clamp(value)); }));
}

// Cuts the link before the instance ends its controller. Editor handles share the link and may
// outlive the instance; from here on their calls find no controller and do nothing or answer none.
void EditorLink::detach() {
  std::lock_guard lock(mutex_);
  const bool had_view = static_cast<bool>(view_);
  if (view_) {
    (void)guarded([&] { view_->removed(); });
    (void)guarded([&] { view_->setFrame(nullptr); });
    view_.reset();
  }
  if (had_view || closed_) {
    frame_.reset();
    closed_ = false;
  }
  controller_.reset();
}

// ---- Instance state and teardown -------------------------------------------------------------------

struct Instance::State {
  Ref<IComponent> component;
  Ref<IAudioProcessor> processor;
  Ref<IEditController> controller;
  Ref<IConnectionPoint> component_connection;
  Ref<IConnectionPoint> controller_connection;
  // Kept between blocks: configure resets it, set_transport fills in the musical time and process
  // updates the sample position.
  ProcessContext context{};
  // The largest block agreed with the plug-in by configure; process refuses more.
  std::size_t max_block = 0;
  // The change and event lists are made once and cleared for each block, so that process does not
  // have to create them.
  Ref<ParamChanges> input_changes;
  Ref<ParamChanges> output_changes;
  Ref<EventList> input_events;
  Ref<EventList> output_events;
  std::shared_ptr<EditorLink> editor;
  Ref<HostContext> host;
  // Shared so that the bundle stays alive as long as objects made by its factory do.
  std::shared_ptr<Bundle> bundle;
  std::string id;
  // Set when one object is both component and controller. It is then initialised and terminated
  // once, as the component.
  bool controller_is_component = false;
  bool component_initialized = false;
  // True only for a separate controller whose initialize succeeded; the destructor calls terminate
  // on no other.
  bool controller_initialized = false;
  // Follows setActive, as processing follows setProcessing; both tell configure and the destructor
  // what has to be undone.
  bool active = false;
  bool processing = false;
  bool event_input = false;

  // Releases everything by hand because the order matters. Left to the members, destruction would
  // run against their declaration order and let go of the bundle before the component. Each call
  // into the plug-in is guarded separately, so one that throws does not stop the rest of the
  // teardown.
  ~State() {
    if (editor) editor->detach();
    // Stopping mirrors starting: processing ends first, and only then is the component made
    // inactive.
    if (processing && processor) (void)guarded([&] { processor->setProcessing(0); });
    if (active && component) (void)guarded([&] { component->setActive(0); });
    // The two halves are told to disconnect while both are still alive, and the connection
    // references go before either is terminated.
    if (component_connection && controller_connection) {
      (void)guarded([&] { component_connection->disconnect(controller_connection.get()); });
      (void)guarded([&] { controller_connection->disconnect(component_connection.get()); });
    }
    controller_connection.reset();
    component_connection.reset();
    // The handler is taken away before the host context is released below, so the controller is
    // not left with a pointer to it.
    if (controller) {
      (void)guarded([&] { controller->setComponentHandler(nullptr); });
      if (controller_initialized) (void)guarded([&] { controller->terminate(); });
      controller.reset();
    }
    // The processor is another interface of the component, so this reference is dropped before the
    // component is terminated.
    processor.reset();
    if (component_initialized && component) (void)guarded([&] { component->terminate(); });
    input_changes.reset();
    output_changes.reset();
    input_events.reset();
    output_events.reset();
    editor.reset();
    component.reset();
    host.reset();
    bundle.reset();
  }
};

Instance::Instance(std::unique_ptr<State> s) : s_(std::move(s)) {}
// A moved-from instance has no State, and the methods use s_ without checking it; such an object
// may only be destroyed or assigned to.
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;
// Defaulted here because destroying the unique_ptr needs the complete State type.
Instance::~Instance() = default;

bool Instance::has_controller() const noexcept {
  return static_cast<bool>(s_->controller);
}
bool Instance::active() const noexcept {
  return s_->active;
}
const std::string& Instance::id() const noexcept {
  return s_->id;
}
HostContext& Instance::host() noexcept {
  return *s_->host.get();
}
// Hands out the counted reference, for holders such as an editor that must keep the host context
// alive themselves.
const Ref<HostContext>& Instance::host_ref() const noexcept {
  return s_->host;
}

// ---- creation --------------------------------------------------------------------------------------

std::expected<Instance, Vst3Error> Bundle::instantiate(const std::shared_ptr<Bundle>& bundle,
                                                       const ClassId& class_id) {
  // The error texts use the bare digits, without the "vst3:" prefix.
  const std::string id = hex(class_id);
  const auto body = [&]() { return create_instance(bundle, class_id, id); };
  // Two layers of result: the outer one fails when the plug-in throws, the inner one carries the
  // failures create_instance reports itself.
  auto answer = guarded(body);
  if (!answer) return std::unexpected(Vst3Error::create(id, answer.error()));
  return std::move(*answer);
}

// Runs the steps in the order the interfaces depend on: component, processor, controller,
// connection, then the first state transfer. A missing processor is an error, while a missing
// controller only leaves the instance without parameters.
std::expected<Instance, Vst3Error> Bundle::create_instance(const std::shared_ptr<Bundle>& bundle,
                                                           const ClassId& class_id, const std::string& id) {
  const auto fail = [&](const char* reason) { return std::unexpected(Vst3Error::create(id, reason)); };
  IPluginFactory* factory = bundle ? bundle->factory() : nullptr;
  if (!factory) return fail("factory cannot create the component");
  char cid[16];
  std::memcpy(cid, class_id.data(), 16);

  auto host = HostContext::make();
  void* obj = nullptr;
  if (factory->createInstance(cid, IComponent_iid.bytes, &obj) != kResultOk || !obj)
    return fail("factory cannot create the component");
  // createInstance already counted a reference for the caller; adopt takes that one over instead
  // of adding another.
  auto component = Ref<IComponent>::adopt(static_cast<IComponent*>(obj));
  // No State exists yet, so a component that failed to initialise is released without being
  // terminated.
  if (component->initialize(host->application()) != kResultOk) return fail("component initialize failed");

  // Once the State is owned by inst, an early return or an exception runs its destructor, which
  // terminates the component and releases the rest in order.
  auto s = std::make_unique<Instance::State>();
  s->id = id;
  s->host = host;
  s->component = component;
  s->component_initialized = true;
  s->input_changes = ParamChanges::make(Instance::kMaxChanges);
  s->output_changes = ParamChanges::make(Instance::kMaxChanges);
  s->input_events = EventList::make(Instance::kMaxEvents);
  s->output_events = EventList::make(Instance::kMaxEvents);
  // A link without a controller. It is replaced at the end when a controller was found, and
  // otherwise makes editor() answer null.
  s->editor = std::make_shared<EditorLink>();
  s->bundle = bundle;
  Instance inst(std::move(s));
  Instance::State& st = *inst.s_;

  st.processor = query<IAudioProcessor>(component.get(), IAudioProcessor_iid);
  if (!st.processor) return fail("no IAudioProcessor");

  // A component that also answers the controller interface is used directly. It has been
  // initialised above and needs no connection to itself.
  st.controller = query<IEditController>(component.get(), IEditController_iid);
  if (st.controller) {
    st.controller_is_component = true;
  } else {
    TUID ccid{};
    void* cobj = nullptr;
    // Otherwise the component names the class of its controller and the same factory makes it. If
    // any of these steps fails, creation goes on without one.
    if (component->getControllerClassId(ccid) == kResultOk &&
        factory->createInstance(ccid, IEditController_iid.bytes, &cobj) == kResultOk && cobj) {
      auto ctrl = Ref<IEditController>::adopt(static_cast<IEditController*>(cobj));
      if (ctrl->initialize(host->application()) == kResultOk) {
        st.controller = std::move(ctrl);
        // Set only after success: a controller that refused to initialise is released but not
        // terminated.
        st.controller_initialized = true;
      } else {
        base::log::warn(kFfiTarget, "vst3 {}: controller initialize failed; parameters unavailable", id);
      }
    }
    if (st.controller) {
      auto a = query<IConnectionPoint>(component.get(), IConnectionPoint_iid);
      auto b = query<IConnectionPoint>(st.controller.get(), IConnectionPoint_iid);
      // The halves are joined only when both offer a connection point, and each is told about the
      // other. The references are kept because teardown has to undo both directions.
      if (a && b) {
        a->connect(b.get());
        b->connect(a.get());
        st.component_connection = std::move(a);
        st.controller_connection = std::move(b);
      }
    }
  }
  if (st.controller) {
    auto stream = MemoryStream::make();
    // A new controller does not know the component's values, so it is given the component's state.
    // params relies on this when it reads the current values.
    if (component->getState(stream.get()) == kResultOk) {
      // Writing left the position at the end; without the rewind the controller would read
      // nothing.
      stream->rewind();
      st.controller->setComponentState(stream.get());
    }
    // Given after the state, so the controller has no handler yet through which to report edits
    // while it takes the state in.
    st.controller->setComponentHandler(host->handler());
    st.editor = std::make_shared<EditorLink>(st.controller);
  }
  return inst;
}

// ---- configuration ---------------------------------------------------------------------------------

std::uint32_t Instance::bus_channels(BusDirection dir, int32 index) {
  // An arrangement has one bit per speaker, so the number of set bits is the channel count: 2 for
  // stereo.
  if (auto arr = arrangement(dir, index)) return static_cast<std::uint32_t>(std::popcount(*arr));
  BusInfo info{};
  // Used when the processor reports no arrangement. The count comes from the plug-in and is held
  // to 0 to 64 before the cast, as a negative one would become huge.
  if (s_->component->getBusInfo(kAudio, dir, index, &info) == kResultOk)
    return static_cast<std::uint32_t>(std::clamp(info.channelCount, 0, 64));
  return 0;
}

std::optional<SpeakerArrangement> Instance::arrangement(BusDirection dir, int32 index) {
  if (!s_->processor) return std::nullopt;
  SpeakerArrangement arr = 0;
  if (s_->processor->getBusArrangement(dir, index, &arr) != kResultOk) return std::nullopt;
  return arr;
}

// Takes the plug-in from any state to active with the given rate and block size. The steps depend
// on each other: stop, negotiate buses, check the sample format, set up, activate. A failure after
// the stop leaves the instance inactive, and process then refuses to run until a later call
// succeeds.
std::expected<Layout, Vst3Error> Instance::configure(double rate, std::size_t max_block, bool mono) {
  const auto body = [&]() -> std::expected<Layout, Vst3Error> {
    State& st = *s_;
    // Bus arrangements and setup may only change while the plug-in is inactive, so a running one
    // is first stopped in the reverse order of its start.
    if (st.processing) {
      if (st.processor) st.processor->setProcessing(0);
      st.processing = false;
    }
    if (st.active) {
      st.component->setActive(0);
      st.active = false;
    }
    // Limits what a plug-in can claim: a negative count becomes 0 and more than 16 buses are
    // ignored.
    const int32 ins = std::clamp(st.component->getBusCount(kAudio, kInput), 0, 16);
    const int32 outs = std::clamp(st.component->getBusCount(kAudio, kOutput), 0, 16);
    if (!st.processor) return std::unexpected(Vst3Error::process("no audio processor"));
    const Ref<IAudioProcessor> proc = st.processor;

    // Asks for mono or stereo on the first bus only and repeats the current arrangement for the
    // others. With a stereo main bus and a stereo side chain, a mono request sends mono, stereo.
    const auto wanted = [&](BusDirection dir, int32 count, bool want_mono) {
      std::vector<SpeakerArrangement> arr(static_cast<std::size_t>(count));
      for (int32 i = 0; i < count; ++i) {
        SpeakerArrangement a = 0;
        if (proc->getBusArrangement(dir, i, &a) != kResultOk) a = kStereo;
        arr[static_cast<std::size_t>(i)] = a;
      }
      if (count > 0) arr[0] = want_mono ? kMono : kStereo;
      return arr;
    };
    auto in_arr = wanted(kInput, ins, mono);
    auto out_arr = wanted(kOutput, outs, mono);
    tresult r = proc->setBusArrangements(in_arr.data(), ins, out_arr.data(), outs);
    // A plug-in that does not take mono is asked once more for stereo.
    if (r != kResultOk && mono) {
      in_arr = wanted(kInput, ins, false);
      out_arr = wanted(kOutput, outs, false);
      r = proc->setBusArrangements(in_arr.data(), ins, out_arr.data(), outs);
    }
    // A refusal is not an error. The plug-in keeps its own arrangement, and the layout read back
    // below tells the caller what that is.
    if (r != kResultOk)
      base::log::debug(kFfiTarget, "vst3: plugin refused mono/stereo bus arrangements; using its own");

    Layout layout;
    // Read after the negotiation, since the plug-in may have settled on other arrangements than
    // the ones requested.
    for (int32 i = 0; i < ins; ++i) layout.inputs.push_back(bus_channels(kInput, i));
    for (int32 i = 0; i < outs; ++i) layout.outputs.push_back(bus_channels(kOutput, i));
    const int32 events = st.component->getBusCount(kEvent, kInput);
    // Only the first bus in each direction is switched on. The others are switched off but still
    // listed in the layout, so their buffers can be provided.
    for (int32 i = 0; i < ins; ++i) st.component->activateBus(kAudio, kInput, i, i == 0);
    for (int32 i = 0; i < outs; ++i) st.component->activateBus(kAudio, kOutput, i, i == 0);
    if (events > 0) st.component->activateBus(kEvent, kInput, 0, 1);
    st.event_input = events > 0;
    layout.event_input = st.event_input;

    if (proc->canProcessSampleSize(kSample32) != kResultOk)
      return std::unexpected(Vst3Error::process("plugin cannot process 32-bit float"));
    ProcessSetup setup{};
    setup.processMode = kRealtime;
    setup.symbolicSampleSize = kSample32;
    // The interface takes a signed 32-bit count, so a larger size is cut to 2147483647 rather than
    // wrapping.
    setup.maxSamplesPerBlock = static_cast<int32>(std::min<std::size_t>(max_block, 2147483647));
    setup.sampleRate = rate;
    if (proc->setupProcessing(&setup) != kResultOk)
      return std::unexpected(Vst3Error::process("setupProcessing failed"));
    if (st.component->setActive(1) != kResultOk)
      return std::unexpected(Vst3Error::process("setActive failed"));

    // Set only once the plug-in has accepted activation, so the destructor does not deactivate one
    // that never became active.
    st.active = true;
    st.max_block = max_block;
    // Drops any transport given before, so after a new configuration 120 bpm in 4/4 holds until
    // set_transport is called again.
    st.context = ProcessContext{};
    st.context.state = kTempoValid | kTimeSigValid;
    st.context.sampleRate = rate;
    st.context.tempo = 120.0;
    st.context.timeSigNumerator = 4;
    st.context.timeSigDenominator = 4;
    // Latency reports raised while configuring are discarded, so the flag stands only for changes
    // after this point.
    st.host->clear_latency_changed();
    return layout;
  };
  auto answer = guarded(body);
  if (!answer) return std::unexpected(Vst3Error::process("plugin " + answer.error()));
  return std::move(*answer);
}

// ---- one block -------------------------------------------------------------------------------------

std::expected<void, Vst3Error> Instance::process(std::size_t frames, BusBuffers& inputs, BusBuffers& outputs,
                                                 std::span<const Edit> changes,
                                                 std::span<const NoteEvent> notes, std::uint32_t base,
                                                 std::int64_t position) {
  const auto body = [&]() -> std::expected<void, Vst3Error> {
    State& st = *s_;
    if (!st.active) return std::unexpected(Vst3Error::process("not active"));
    // The buffers were allocated for a fixed number of frames and the plug-in for max_block, so
    // the smallest of the three limits the call. An empty block is refused as well.
    if (frames == 0 || frames > st.max_block || frames > inputs.frames() || frames > outputs.frames())
      return std::unexpected(Vst3Error::process("block larger than the configured size"));
    if (!st.processor) return std::unexpected(Vst3Error::process("no audio processor"));
    const Ref<IAudioProcessor> proc = st.processor;
    st.input_changes->reset();
    // Entries past kMaxChanges are dropped. When an id occurs twice the later value wins, because
    // both go to the same queue.
    for (const auto& [id, value] : changes.first(std::min(changes.size(), kMaxChanges)))
      st.input_changes->add(id, unit_clamp(value));
    st.output_changes->reset();
    st.input_events->clear();
    st.output_events->clear();
    ProcessData data{};
    data.processMode = kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numInputs = static_cast<int32>(inputs.bus_count());
    data.numOutputs = static_cast<int32>(outputs.bus_count());
    // Refreshed for this call, so the plug-in gets pointers to the current storage and cleared
    // silence flags.
    data.inputs = inputs.refresh();
    data.outputs = outputs.refresh();
    data.inputParameterChanges = st.input_changes.get();
    data.outputParameterChanges = st.output_changes.get();
    data.inputEvents = st.input_events.get();
    data.outputEvents = st.output_events.get();
    // The project and the continuous clock get the same sample position; this host does not tell
    // them apart.
    st.context.projectTimeSamples = position;
    st.context.continousTimeSamples = position;
    data.processContext = &st.context;

    if (!st.processing) {
      // Processing starts before any process call, as the interface asks. Settings given before it go in
      // next, in a call of no samples (a parameter flush): a plug-in that smooths what changes while it
      // processes takes them at once, also one that clears its smoothing when processing starts, and the
      // first sample is at the setting. A flush it refuses leaves them to the first block, and so does one
      // that throws, so that it is not asked again before every block.
      proc->setProcessing(1);
      // Set before the flush below, so that even a throwing flush leaves the instance marked as
      // started.
      st.processing = true;
      if (!changes.empty()) {
        data.numSamples = 0;
        if (guarded_or(false, [&] { return proc->process(&data) == kResultOk; })) {
          // The flush has delivered these changes. Emptying the lists keeps the block below from
          // sending them a second time.
          st.input_changes->reset();
          st.output_changes->reset();
        }
      }
    }

    // Notes are added after the flush, so a call without samples carries none and they arrive with
    // the audio they belong to.
    if (st.event_input) {
      for (const NoteEvent& n : notes.first(std::min(notes.size(), kMaxEvents))) {
        Event e{};
        e.busIndex = 0;
        // Offsets count from the start of the caller's buffer and base is where this block starts:
        // offset 700 with base 512 becomes 188. The signed 64-bit subtraction lets a note before
        // the base come out negative, and the next line moves it to 0.
        const std::int64_t off = static_cast<std::int64_t>(n.offset) - static_cast<std::int64_t>(base);
        e.sampleOffset = static_cast<int32>(std::max<std::int64_t>(off, 0));
        e.ppqPosition = 0.0;
        e.flags = kIsLive;
        // Kind 0 is a note-on and any other kind a note-off. The -1 means that no note id is
        // given, so the plug-in pairs the two by channel and pitch.
        if (n.kind == 0) {
          e.type = kNoteOnEvent;
          e.noteOn = NoteOnEvent{0, n.pitch, 0.0f, n.velocity, 0, -1};
        } else {
          e.type = kNoteOffEvent;
          e.noteOff = NoteOffEvent{0, n.pitch, 0.0f, -1, 0.0f};
        }
        st.input_events->push(e);
      }
    }
    data.numSamples = static_cast<int32>(frames);
    const tresult r = proc->process(&data);
    if (r != kResultOk) return std::unexpected(Vst3Error::process(fmt::format("process returned {}", r)));
    return {};
  };
  auto answer = guarded(body);
  if (!answer) return std::unexpected(Vst3Error::process("plugin " + answer.error()));
  return std::move(*answer);
}

// Writes into the context that process passes on, so the values take effect with the next block
// and stay until replaced or until configure resets them. The flags are set as a whole, which also
// marks the transport as playing.
void Instance::set_transport(const dsp::Transport& t) {
  ProcessContext& c = s_->context;
  c.state = kPlaying | kProjectTimeMusicValid | kTempoValid | kBarPositionValid | kTimeSigValid;
  c.tempo = t.tempo;
  // The interface's field is signed; the cap keeps a large unsigned value from turning negative.
  c.timeSigNumerator = static_cast<int32>(std::min<std::uint32_t>(t.numerator, 0x7FFFFFFF));
  c.timeSigDenominator = static_cast<int32>(std::min<std::uint32_t>(t.denominator, 0x7FFFFFFF));
  c.projectTimeMusic = t.beats;
  c.barPositionMusic = t.bar_start_beats;
}

// ---- parameters ------------------------------------------------------------------------------------

std::vector<RawParam> Instance::params() {
  const auto body = [&]() -> std::vector<RawParam> {
    std::vector<RawParam> out;
    IEditController* c = s_->controller.get();
    if (!c) return out;
    // The count comes from the plug-in: a negative one gives an empty list and at most 4096
    // entries are read.
    const int32 n = std::clamp(c->getParameterCount(), 0, 4096);
    for (int32 i = 0; i < n; ++i) {
      ParameterInfo info{};
      // A skipped entry shifts those after it, so positions in the result need not match the
      // plug-in's indices; the id identifies a parameter.
      if (c->getParameterInfo(i, &info) != kResultOk) continue;
      RawParam p;
      p.id = info.id;
      p.title = read_c16(info.title);
      p.units = read_c16(info.units);
      p.step_count = static_cast<std::uint32_t>(std::max(info.stepCount, 0));
      // The value the controller holds, set from the processor's state at creation, rather than the one
      // it declares: a new insert then stores where the processor starts and sends it nothing else.
      const double current = c->getParamNormalized(info.id);
      const double declared = info.defaultNormalizedValue;
      // A current value of 0.3 is taken as it is and 1.5 becomes 1. If it is not finite the
      // declared default is used, and 0 when that is not finite either.
      p.default_normalized = std::isfinite(current)    ? unit_clamp(current)
                             : std::isfinite(declared) ? unit_clamp(declared)
                                                       : 0.0;
      p.flags = info.flags;
      out.push_back(std::move(p));
    }
    return out;
  };
  auto answer = guarded(body);
  // An exception part-way discards the entries read so far, so the caller gets an empty list and
  // not a partial one.
  if (!answer) return std::vector<RawParam>{};
  return std::move(*answer);
}

std::optional<std::string> Instance::value_text(ParamID id, double value) {
  const auto body = [&]() -> std::optional<std::string> {
    IEditController* c = s_->controller.get();
    if (!c) return std::nullopt;
    String128 text{};
    if (c->getParamStringByValue(id, unit_clamp(value), text) != kResultOk) return std::nullopt;
    std::string s = read_c16(text);
    // An empty text counts as no text, so the caller can fall back to its own formatting.
    if (s.empty()) return std::nullopt;
    return s;
  };
  auto answer = guarded(body);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// Does the same conversion as the editor link, but on the instance's own controller reference and
// without the link's lock.
std::optional<double> Instance::to_normalized(ParamID id, double plain) {
  const auto body = [&]() -> std::optional<double> {
    IEditController* c = s_->controller.get();
    if (!c || !std::isfinite(plain)) return std::nullopt;
    const auto n = finite(c->plainParamToNormalized(id, plain));
    if (!n) return std::nullopt;
    return unit_clamp(*n);
  };
  auto answer = guarded(body);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::optional<double> Instance::normalized_value(ParamID id) {
  const auto body = [&]() -> std::optional<double> {
    IEditController* c = s_->controller.get();
    if (!c) return std::nullopt;
    // The controller's current value, checked before clamping because NaN would pass through the
    // clamp.
    const auto n = finite(c->getParamNormalized(id));
    if (!n) return std::nullopt;
    return unit_clamp(*n);
  };
  auto answer = guarded(body);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::optional<double> Instance::to_plain(ParamID id, double value) {
  const auto body = [&]() -> std::optional<double> {
    IEditController* c = s_->controller.get();
    if (!c) return std::nullopt;
    // Only the input is clamped. The plain result has the parameter's own range, so it is just
    // checked for being finite.
    return finite(c->normalizedParamToPlain(id, unit_clamp(value)));
  };
  auto answer = guarded(body);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// A plug-in that throws here is taken to report 0, as is an instance without a processor.
std::uint32_t Instance::latency() {
  return s_->processor ? guarded_or(0u, [&] { return s_->processor->getLatencySamples(); }) : 0;
}
std::uint32_t Instance::tail() {
  return s_->processor ? guarded_or(0u, [&] { return s_->processor->getTailSamples(); }) : 0;
}

// Null without a controller, so a caller needs only this one check. The link is shared and is
// detached when the instance ends.
std::shared_ptr<EditorLink> Instance::editor() {
  if (!s_->editor || !s_->editor->has_controller()) return nullptr;
  return s_->editor;
}

// ---- state container -------------------------------------------------------------------------------
// "BFV3", the component state's length and bytes, the controller state's length and bytes (lengths as
// little-endian 32-bit numbers).

namespace {

constexpr std::uint8_t kMagic[4] = {'B', 'F', 'V', '3'};
// Bounds for load_state: 128 MiB for the whole input and 64 MiB for each part, tested before
// anything is copied.
constexpr std::size_t kMaxInput = 0x8000000;
constexpr std::uint32_t kMaxPart = 0x4000000;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Lowest byte first, whatever the machine's own order: 258 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does not check the range itself; the caller must make sure that four bytes are present at this
// place.
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + static_cast<std::size_t>(i)]) << (8 * i);
  return v;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Instance::save_state() {
  const auto body = [&]() -> std::optional<std::vector<std::uint8_t>> {
    State& st = *s_;
    auto cs = MemoryStream::make();
    // The component's state is required: without it there is nothing to save. The controller's is
    // optional, and a refusal is stored as a length of zero.
    if (st.component->getState(cs.get()) != kResultOk) return std::nullopt;
    std::vector<std::uint8_t> comp = cs->take_bytes();
    std::vector<std::uint8_t> ctrl;
    if (st.controller) {
      auto ks = MemoryStream::make();
      if (st.controller->getState(ks.get()) == kResultOk) ctrl = ks->take_bytes();
    }
    // The lengths are stored in 32 bits, so a longer part is refused instead of being saved with a
    // shortened length.
    if (comp.size() > 0xFFFFFFFFu || ctrl.size() > 0xFFFFFFFFu) return std::nullopt;
    std::vector<std::uint8_t> out;
    // The 12 bytes are the four of the marker and the two lengths of four each.
    out.reserve(12 + comp.size() + ctrl.size());
    out.insert(out.end(), kMagic, kMagic + 4);
    put_u32(out, static_cast<std::uint32_t>(comp.size()));
    out.insert(out.end(), comp.begin(), comp.end());
    put_u32(out, static_cast<std::uint32_t>(ctrl.size()));
    out.insert(out.end(), ctrl.begin(), ctrl.end());
    return out;
  };
  auto answer = guarded(body);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

bool Instance::load_state(std::span<const std::uint8_t> bytes) {
  const auto body = [&]() -> bool {
    State& st = *s_;
    if (bytes.empty() || bytes.size() > kMaxInput) return false;
    // Input that does not start with the marker is taken as a bare component state, with nothing
    // for the controller.
    std::span<const std::uint8_t> comp = bytes;
    std::span<const std::uint8_t> ctrl;
    if (bytes.size() >= 4 && std::equal(kMagic, kMagic + 4, bytes.begin())) {
      if (bytes.size() < 8) return false;
      const std::uint32_t a = get_u32(bytes, 4);
      // The size is at least 8 here, so the subtraction cannot wrap. The test makes sure that the
      // first part and the length after it are present before that length is read.
      if (a > kMaxPart || bytes.size() - 8 < std::size_t{a} + 4) return false;
      const std::uint32_t b = get_u32(bytes, 8 + a);
      // The total must match exactly, so trailing bytes are refused too. With parts of 3 and 2
      // bytes it is 17: the first starts at 8, the second length at 11 and the second part at 15.
      if (b > kMaxPart || bytes.size() != std::size_t{a} + b + 12) return false;
      comp = bytes.subspan(8, a);
      ctrl = bytes.subspan(12 + a, b);
    }
    auto cs = MemoryStream::make(std::vector<std::uint8_t>(comp.begin(), comp.end()));
    // The component comes first. If it refuses, the controller is left alone and keeps matching
    // what the component had.
    if (st.component->setState(cs.get()) != kResultOk) return false;
    if (st.controller) {
      // The component has read from the same stream, so it goes back to the start for the
      // controller, which needs the same state to show the same values.
      cs->rewind();
      st.controller->setComponentState(cs.get());
      if (!ctrl.empty()) {
        auto ks = MemoryStream::make(std::vector<std::uint8_t>(ctrl.begin(), ctrl.end()));
        // The controller's own state follows the component's, so it is applied on top of it. Its
        // result does not count: the load has succeeded once the component accepted its part.
        st.controller->setState(ks.get());
      }
    }
    return true;
  };
  auto answer = guarded(body);
  // An exception also reports false, although the component may already have taken the new state
  // by then.
  if (!answer) return false;
  return std::move(*answer);
}

}  // namespace halvorin::vst3_host::ffi
