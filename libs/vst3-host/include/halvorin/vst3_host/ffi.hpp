#pragma once
// The VST3 module and instance layer: loaded modules (`Bundle`) and the process-wide module list with its
// module thread, the objects the host hands to plug-ins (`HostContext`, `MemoryStream`, `EventList`,
// `ParamChanges`), and live plug-in instances (`Instance`) with their audio memory and editor link.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <halvorin/dsp/external.hpp>
#include <halvorin/dsp/plugin.hpp>
#include <halvorin/vst3_host/abi.hpp>
#include <halvorin/vst3_host/ids.hpp>

namespace halvorin::vst3_host::ffi {

// ---- references to reference-counted objects ----------------------------------------------------------

// Owns one reference of a VST 3 object; copying takes another.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns.
  static Ref adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes a new reference.
  static Ref share(T* p) noexcept {
    if (p) (void)dsp::external::guarded([p] { p->addRef(); });
    return adopt(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) (void)dsp::external::guarded([this] { p_->addRef(); });
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) (void)dsp::external::guarded([p] { p->release(); });
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Asks `from` for the interface `iid`; an empty reference when it refuses or answers null.
template <class T, class U>
Ref<T> query(U* from, const abi::Iid& iid) {
  if (!from) return {};
  void* obj = nullptr;
  const auto answer = dsp::external::guarded([&] { return from->queryInterface(iid.bytes, &obj); });
  if (!answer || *answer != abi::kResultOk || !obj) return {};
  return Ref<T>::adopt(static_cast<T*>(obj));
}

// ---- text functions ------------------------------------------------------------------------------------

// Bytes up to the first zero, lossy UTF-8, trimmed of Unicode white space.
std::string read_c8(std::span<const char> chars);
// UTF-16 units up to the first zero within the 128, unpaired surrogates replaced, trimmed.
std::string read_c16(const abi::TChar* units);

// ---- host objects --------------------------------------------------------------------------------------

// The state of an object's reference count; `release` deletes at zero.
class RefCounted {
 public:
  abi::uint32 add_ref() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Answers the count after the change and whether it reached zero.
  abi::uint32 drop_ref() noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<abi::uint32> refs_{1};
};

using Edit = std::pair<abi::ParamID, double>;

// The host application and component handler given to every instance.
class HostContext final : public abi::IHostApplication, public abi::IComponentHandler {
 public:
  static constexpr std::size_t kMaxEdits = 256;
  static Ref<HostContext> make();

  abi::tresult queryInterface(const abi::TUID iid, void** obj) override;
  abi::uint32 addRef() override;
  abi::uint32 release() override;

  abi::tresult getName(abi::String128 name) override;
  abi::tresult createInstance(abi::TUID cid, abi::TUID iid, void** obj) override;

  abi::tresult beginEdit(abi::ParamID id) override;
  abi::tresult performEdit(abi::ParamID id, abi::ParamValue value) override;
  abi::tresult endEdit(abi::ParamID id) override;
  abi::tresult restartComponent(abi::int32 flags) override;

  // The collected edits in their order; the store is emptied.
  std::vector<Edit> take_edits();
  bool latency_changed() const noexcept { return latency_changed_.load(); }
  void clear_latency_changed() noexcept { latency_changed_.store(false); }
  // Reads and clears the flag in one step, so each restart request is seen once.
  bool take_latency_changed() noexcept { return latency_changed_.exchange(false); }

  abi::IHostApplication* application() noexcept { return this; }
  abi::IComponentHandler* handler() noexcept { return this; }

 private:
  HostContext();
  RefCounted refs_;
  std::mutex mutex_;
  std::vector<Edit> edits_;
  std::atomic<bool> latency_changed_{false};
};

// A byte stream in memory for plug-in states; refuses to grow beyond 64 MiB.
class MemoryStream final : public abi::IBStream {
 public:
  static constexpr std::int64_t kMaxSize = 67108864;
  static Ref<MemoryStream> make(std::vector<std::uint8_t> bytes = {});

  abi::tresult queryInterface(const abi::TUID iid, void** obj) override;
  abi::uint32 addRef() override;
  abi::uint32 release() override;
  abi::tresult read(void* buffer, abi::int32 numBytes, abi::int32* numBytesRead) override;
  abi::tresult write(void* buffer, abi::int32 numBytes, abi::int32* numBytesWritten) override;
  abi::tresult seek(abi::int64 pos, abi::int32 mode, abi::int64* result) override;
  abi::tresult tell(abi::int64* pos) override;

  void rewind();
  std::int64_t position();
  std::vector<std::uint8_t> bytes();
  std::vector<std::uint8_t> take_bytes();

 private:
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : data_(std::move(bytes)) {}
  RefCounted refs_;
  std::mutex mutex_;
  std::vector<std::uint8_t> data_;
  std::int64_t position_ = 0;
};

// Note events of one block. The plug-in's calls only try the lock, so a plug-in never waits on it.
class EventList final : public abi::IEventList {
 public:
  static Ref<EventList> make(std::size_t max_events);

  abi::tresult queryInterface(const abi::TUID iid, void** obj) override;
  abi::uint32 addRef() override;
  abi::uint32 release() override;
  abi::int32 getEventCount() override;
  abi::tresult getEvent(abi::int32 index, abi::Event* e) override;
  abi::tresult addEvent(abi::Event* e) override;

  // Host side: these wait for the lock.
  void clear();
  bool push(const abi::Event& e);
  std::vector<abi::Event> events();
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

 private:
  explicit EventList(std::size_t max_events);
  RefCounted refs_;
  std::mutex mutex_;
  std::vector<abi::Event> events_;
  std::size_t max_events_;
};

// One parameter's changes within a block: at most one point.
class ParamQueue final : public abi::IParamValueQueue {
 public:
  static Ref<ParamQueue> make();

  abi::tresult queryInterface(const abi::TUID iid, void** obj) override;
  abi::uint32 addRef() override;
  abi::uint32 release() override;
  abi::ParamID getParameterId() override { return id; }
  abi::int32 getPointCount() override { return count; }
  abi::tresult getPoint(abi::int32 index, abi::int32* sampleOffset, abi::ParamValue* value) override;
  abi::tresult addPoint(abi::int32 sampleOffset, abi::ParamValue value, abi::int32* index) override;

  double value = 0.0;
  abi::ParamID id = 0;
  abi::int32 offset = 0;
  abi::int32 count = 0;

 private:
  ParamQueue() = default;
  RefCounted refs_;
};

// The parameter changes of one block, over a fixed set of queues.
class ParamChanges final : public abi::IParameterChanges {
 public:
  static Ref<ParamChanges> make(std::size_t queues);

  abi::tresult queryInterface(const abi::TUID iid, void** obj) override;
  abi::uint32 addRef() override;
  abi::uint32 release() override;
  abi::int32 getParameterCount() override { return used; }
  abi::IParamValueQueue* getParameterData(abi::int32 index) override;
  abi::IParamValueQueue* addParameterData(const abi::ParamID* id, abi::int32* index) override;

  // Host side: forget every queue in use; store one point at offset 0, the last value for an id winning.
  void reset() noexcept { used = 0; }
  bool add(abi::ParamID id, double value) noexcept;

  abi::int32 used = 0;

 private:
  explicit ParamChanges(std::size_t queues);
  ParamQueue* find_or_take(abi::ParamID id, abi::int32* index) noexcept;
  RefCounted refs_;
  std::vector<Ref<ParamQueue>> queues_;
};

// ---- modules -------------------------------------------------------------------------------------------

// One class as the module's factory describes it.
struct RawClass {
  ClassId cid{};
  std::string category;
  std::string name;
  std::string vendor;
  std::string version;
  std::string sdk_version;
  std::string sub_categories;
};

class Instance;

// One loaded module. The binary stays mapped for the rest of the process; destroying a `Bundle` releases
// its factory and nothing else, so ExitDll runs only through `exit`.
class Bundle {
 public:
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  Bundle(Bundle&& o) noexcept = default;
  Bundle& operator=(Bundle&&) = delete;
  ~Bundle() = default;

  // The shared module of a bundle path, loading it on first request (on the module thread unless the
  // caller is the main thread). Blocks until the load ends.
  static std::expected<std::shared_ptr<Bundle>, Vst3Error> load(const std::filesystem::path& path);
  // Finds the binary, enters the module and takes its factory. Used by `load` only.
  static std::expected<Bundle, Vst3Error> open(const std::filesystem::path& path,
                                               bool loaded_on_module_thread);

  // The module's classes; what the factory throws passes through (the registry guards the call).
  std::vector<RawClass> classes() const;
  // Releases the factory, then runs ExitDll when the module has one. Later calls do nothing.
  void exit();
  // Creates, initialises and wires one audio class of the module.
  static std::expected<Instance, Vst3Error> instantiate(const std::shared_ptr<Bundle>& bundle,
                                                        const ClassId& class_id);

  bool loaded_on_module_thread() const noexcept { return loaded_on_module_thread_; }
  abi::IPluginFactory* factory() const noexcept { return factory_.get(); }

 private:
  Bundle() = default;
  // `instantiate` without the guard around what the plug-in may throw.
  static std::expected<Instance, Vst3Error> create_instance(const std::shared_ptr<Bundle>& bundle,
                                                            const ClassId& class_id, const std::string& id);
  abi::ExitDllProc exit_ = nullptr;
  void* library_ = nullptr;
  Ref<abi::IPluginFactory> factory_;
  bool loaded_on_module_thread_ = false;
};

// Leaves every loaded module that nothing else holds, once per process; later module loads fail with
// "plugin hosting has shut down". Waits at most 5 seconds for the module thread.
void exit_modules();

// A job for the module thread: runs there, its result handed back to the caller.
using Job = std::function<void()>;
// The module thread's queue, starting the thread "vst3-modules" on first use; false when it is absent.
bool module_thread_running();
// Runs `body` on the module thread and waits for it (without limit, or at most `timeout` when given).
// False when the thread cannot take or finish the job in time.
bool on_module_thread(std::function<void()> body, std::optional<std::chrono::milliseconds> timeout);
// Registers `exit_modules` with the C runtime's exit-time handlers.
void register_exit_hook();

// Whether the calling thread is the process's main thread.
bool is_main_thread() noexcept;

// ---- instances -----------------------------------------------------------------------------------------

// Audio memory for one direction of an instance: per bus, per channel, `frames` samples.
class BusBuffers {
 public:
  static constexpr std::size_t kMaxBuses = 16;
  static constexpr std::size_t kMaxChannels = 64;

  BusBuffers() = default;
  BusBuffers(std::span<const std::uint32_t> counts, std::size_t frames);
  BusBuffers(const BusBuffers&) = delete;
  BusBuffers& operator=(const BusBuffers&) = delete;
  BusBuffers(BusBuffers&&) noexcept = default;
  BusBuffers& operator=(BusBuffers&&) noexcept = default;

  std::size_t bus_count() const noexcept;
  std::size_t channels(std::size_t bus) const noexcept;
  std::size_t frames() const noexcept { return frames_; }
  std::vector<float>& channel(std::size_t bus, std::size_t ch) { return channels_[bus][ch]; }
  // Points every bus's table at its channel memory; answers the AudioBusBuffers array (null when none).
  abi::AudioBusBuffers* refresh() noexcept;

 private:
  std::vector<std::vector<std::vector<float>>> channels_;
  std::vector<std::vector<float*>> pointers_;
  std::vector<abi::AudioBusBuffers> buses_;
  std::size_t frames_ = 0;
};

struct Layout {
  std::vector<std::uint32_t> inputs;   // channels per audio input bus
  std::vector<std::uint32_t> outputs;  // channels per audio output bus
  bool event_input = false;
};

struct RawParam {
  std::string title;
  std::string units;
  double default_normalized = 0.0;  // the controller's current value, else its declared default
  abi::ParamID id = 0;
  std::uint32_t step_count = 0;
  abi::int32 flags = 0;
};

struct NoteEvent {
  std::uint8_t kind = 0;  // 0 note on, 1 note off
  std::uint8_t pitch = 0;
  std::uint32_t offset = 0;  // from the start of the host block
  float velocity = 0.0f;     // note on only, 0..1
};

// The editor side of an instance, shared with editor handles. Its mutex serialises every controller
// call made through it. No editor window is hosted on this platform.
class EditorLink {
 public:
  EditorLink() = default;
  explicit EditorLink(Ref<abi::IEditController> controller) : controller_(std::move(controller)) {}

  std::expected<void, std::string> open();  // always "VST3 editors are not hosted on this platform yet"
  void close();
  void idle();
  bool is_open();
  void request_close();
  bool has_controller();
  void set_normalized(abi::ParamID id, double value);
  std::optional<double> to_normalized(abi::ParamID id, double plain);
  std::optional<double> to_plain(abi::ParamID id, double value);
  // Cuts the link from the plug-in when the instance goes away.
  void detach();

 private:
  void close_locked();
  std::mutex mutex_;
  Ref<abi::IEditController> controller_;
  Ref<abi::IPlugView> view_;
  std::shared_ptr<void> frame_;
  bool closed_ = false;
};

// One live plug-in. Used by one thread at a time; dropping it tears the plug-in down in the order the
// standard requires.
class Instance {
 public:
  static constexpr std::size_t kMaxChanges = 1024;
  static constexpr std::size_t kMaxEvents = 1024;

  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) noexcept;
  ~Instance();

  std::expected<Layout, Vst3Error> configure(double rate, std::size_t max_block, bool mono);
  std::expected<void, Vst3Error> process(std::size_t frames, BusBuffers& inputs, BusBuffers& outputs,
                                         std::span<const Edit> changes, std::span<const NoteEvent> notes,
                                         std::uint32_t base, std::int64_t position);
  // The session's tempo, meter and musical position for the following blocks (until `configure`, which
  // goes back to 120 bpm in 4/4 with no musical position); the sample position stays `process`'s.
  void set_transport(const dsp::Transport& transport);

  std::vector<RawParam> params();
  std::optional<std::string> value_text(abi::ParamID id, double value);
  std::optional<double> to_normalized(abi::ParamID id, double plain);
  std::optional<double> normalized_value(abi::ParamID id);
  std::optional<double> to_plain(abi::ParamID id, double value);
  std::uint32_t latency();
  std::uint32_t tail();
  std::optional<abi::SpeakerArrangement> arrangement(abi::BusDirection dir, abi::int32 index);
  std::uint32_t bus_channels(abi::BusDirection dir, abi::int32 index);
  std::shared_ptr<EditorLink> editor();

  std::optional<std::vector<std::uint8_t>> save_state();
  bool load_state(std::span<const std::uint8_t> bytes);

  bool has_controller() const noexcept;
  bool active() const noexcept;
  const std::string& id() const noexcept;
  HostContext& host() noexcept;
  const Ref<HostContext>& host_ref() const noexcept;

 private:
  friend class Bundle;
  struct State;
  explicit Instance(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace halvorin::vst3_host::ffi
