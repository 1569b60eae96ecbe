// Loaded VST3 modules: opening and leaving one module, the process-wide module list, the module thread
// "vst3-modules" and the shutdown of all modules.
//
// A module's entry and exit functions must run on the same thread. Requests from the main thread load in
// place; requests from any other thread go to the module thread, which loads the module there and later
// exits it there.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include <halvorin/base/log.hpp>
#include <halvorin/platform/dynlib.hpp>
#include <halvorin/vst3_host/discovery.hpp>
#include <halvorin/vst3_host/ffi.hpp>

namespace halvorin::vst3_host::ffi {

namespace fs = std::filesystem;

using dsp::external::guarded;

namespace {

constexpr std::string_view kFfiTarget = "halvorin_vst3_host::ffi";

// The kernel's thread id, comparable across threads and stored in the module list as a plain
// number.
std::uint64_t os_thread_id() noexcept {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

struct ModuleList {
  std::mutex mutex;
  std::vector<std::pair<fs::path, std::shared_ptr<Bundle>>> entries;
  std::uint64_t main_os_thread = 0;  // written before each load on the main thread
};

// Never destroyed: the exit hook and the detached module thread may use it while the process ends.
ModuleList& loaded() {
  static ModuleList* list = new ModuleList();
  return *list;
}

std::atomic<bool> g_modules_exited{false};

// The answer of one job, waited for by its caller.
struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;    // the body ran to its end
  bool closed = false;  // no answer will come
};

// The first outcome wins. After a body has run, the reply is done, and the later close from the
// destroyed guard returns early without changing it.
void settle(Reply& r, bool done) {
  {
    std::lock_guard lock(r.mutex);
    if (r.done || r.closed) return;
    (done ? r.done : r.closed) = true;
  }
  r.cv.notify_all();
}

// Closes the reply when its job is destroyed without having answered (refused, or faulted).
struct ReplyGuard {
  // Shared with the waiting caller, so the reply stays valid whichever side finishes last.
  std::shared_ptr<Reply> reply;
  ~ReplyGuard() {
    if (reply) settle(*reply, false);
  }
};

// Once absent or stopped is set it stays set, and new jobs are refused from then on.
struct JobQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool started = false;
  bool absent = false;   // the thread could not be started
  bool stopped = false;  // a job faulted; the thread has ended
};

JobQueue& queue() {
  static JobQueue* q = new JobQueue();
  return *q;
}

void thread_main() {
  JobQueue& q = queue();
  for (;;) {
    // Declared inside the loop so that each job, with its captures and its reply guard, is
    // destroyed before the next wait.
    Job job;
    {
      std::unique_lock lock(q.mutex);
      q.cv.wait(lock, [&] { return !q.jobs.empty(); });
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    try {
      // Runs without the queue mutex, so other threads can queue jobs meanwhile.
      job();
    } catch (...) {
      // A fault ends the thread: later requests fail instead of waiting forever.
      std::deque<Job> dropped;
      {
        std::lock_guard lock(q.mutex);
        q.stopped = true;
        // Setting stopped and emptying the queue happen under one lock, so no job can slip in
        // between. The dropped jobs are destroyed after the lock is released, and their guards
        // close the replies and wake the callers.
        dropped.swap(q.jobs);
      }
      return;
    }
  }
}

// Starts the thread on first use; false when it is absent or has stopped.
bool ensure_thread(JobQueue& q) {
  std::lock_guard lock(q.mutex);
  if (!q.started) {
    // Set before the attempt, so a failed start is not tried again.
    q.started = true;
    try {
      std::thread t(thread_main);
      ::pthread_setname_np(t.native_handle(), "vst3-modules");
      t.detach();
    } catch (...) {
      q.absent = true;
    }
  }
  return !q.absent && !q.stopped;
}

bool queue_job(Job job) {
  JobQueue& q = queue();
  if (!ensure_thread(q)) return false;
  {
    std::lock_guard lock(q.mutex);
    // Checked again because the thread may have stopped since ensure_thread released the mutex. A
    // job pushed after that would stay in the queue and its caller would never be woken.
    if (q.stopped) return false;
    q.jobs.push_back(std::move(job));
  }
  q.cv.notify_one();
  return true;
}

// An exception leaving an exit handler would terminate the process, so it is swallowed here.
void exit_hook() noexcept {
  try {
    exit_modules();
  } catch (...) {
  }
}

// dlerror reports the latest failure since it was last called and clears it, so the text is copied
// at once and a second call would yield the fallback.
std::string loader_error(std::string_view fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(fallback);
}

}  // namespace

bool is_main_thread() noexcept {
  // On Linux the first thread of a process has a thread id equal to the process id.
  return ::syscall(SYS_gettid) == ::getpid();
}

bool module_thread_running() {
  return ensure_thread(queue());
}

// Queues the body and waits for its reply. False means refused, faulted or timed out. After a
// timeout the body may still run later, so it must own whatever it captures. It must not be called
// without a timeout from a job, as the module thread would then wait for itself.
bool on_module_thread(std::function<void()> body, std::optional<std::chrono::milliseconds> timeout) {
  auto reply = std::make_shared<Reply>();
  auto guard = std::make_shared<ReplyGuard>();
  guard->reply = reply;
  Job job = [body = std::move(body), guard]() mutable {
    body();
    settle(*guard->reply, true);
  };
  if (!queue_job(std::move(job))) return false;
  // Leaves the job as the only owner of the guard. If the caller kept its copy, destroying a
  // faulted job would not close the reply and the wait below would not end.
  guard.reset();
  std::unique_lock lock(reply->mutex);
  const auto ready = [&] { return reply->done || reply->closed; };
  if (timeout) {
    reply->cv.wait_for(lock, *timeout, ready);
  } else {
    reply->cv.wait(lock, ready);
  }
  return reply->done;
}

void register_exit_hook() {
  // Handlers run in reverse order of registration, and one registered twice runs twice; the flag
  // in exit_modules makes the repeats harmless.
  if (std::atexit(exit_hook) != 0)
    base::log::warn(kFfiTarget, "vst3: cannot register the module exit handler");
}

std::expected<Bundle, Vst3Error> Bundle::open(const fs::path& path, bool loaded_on_module_thread) {
  const auto fail = [&](std::string reason) {
    return std::unexpected(Vst3Error::load(path.string(), std::move(reason)));
  };
  const auto binary = discovery::bundle_binary(path);
  if (!binary) return fail("no loadable binary");
  if (auto checked = platform::check_binary(*binary); !checked) return fail(std::move(checked.error()));
  // Loaded directly rather than through the platform wrapper: the module entry wants the library handle
  // and the lookup failure wants the loader's own text.
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
  // the module's symbols from being used to resolve libraries loaded afterwards.
  void* lib = ::dlopen(binary->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(loader_error("dlopen failed, but system did not report the error"));

  if (auto init = reinterpret_cast<abi::InitDllProc>(::dlsym(lib, "InitDll"))) {
    const auto entered = guarded([&] { return init(); });
    // Two levels of failure: the outer one means the guarded call itself did not complete, the
    // inner one that the module returned false. Either way the library is closed without calling
    // its exit function.
    if (!entered || !*entered) {
      ::dlclose(lib);
      return fail(entered ? std::string("InitDll failed") : "InitDll " + entered.error());
    }
  } else if (auto entry = reinterpret_cast<abi::ModuleEntryProc>(::dlsym(lib, "ModuleEntry"))) {
    const auto entered = guarded([&] { return entry(lib); });
    if (!entered || !*entered) {
      ::dlclose(lib);
      return fail(entered ? std::string("InitDll failed") : "ModuleEntry " + entered.error());
    }
  }
  // Both names are tried whichever entry function was found; a module with neither is simply
  // closed.
  auto exit_proc = reinterpret_cast<abi::ExitDllProc>(::dlsym(lib, "ExitDll"));
  if (!exit_proc) exit_proc = reinterpret_cast<abi::ExitDllProc>(::dlsym(lib, "ModuleExit"));
  const auto exit = [exit_proc] {
    if (exit_proc) (void)guarded([&] { return exit_proc(); });
  };

  ::dlerror();
  auto get_factory = reinterpret_cast<abi::GetPluginFactoryProc>(::dlsym(lib, "GetPluginFactory"));
  if (!get_factory) {
    // The error state was cleared just before the lookup, so this text cannot stem from the
    // optional symbols tried earlier.
    std::string text = loader_error("dlsym failed, but system did not report the error");
    // The module was already entered, so its exit function has to run while its code is still
    // mapped, before dlclose.
    exit();
    ::dlclose(lib);
    return fail("not a VST3 plugin: " + text);
  }
  const auto factory = guarded([&] { return get_factory(); });
  if (!factory || !*factory) {
    exit();
    ::dlclose(lib);
    return fail(factory ? std::string("GetPluginFactory returned null")
                        : "GetPluginFactory " + factory.error());
  }
  Bundle b;
  b.exit_ = exit_proc;
  b.library_ = lib;
  b.factory_ = Ref<abi::IPluginFactory>::adopt(*factory);
  b.loaded_on_module_thread_ = loaded_on_module_thread;
  return b;
}

void Bundle::exit() {
  const bool had_factory = static_cast<bool>(factory_);
  // The factory's code lives in the module, so it is released before the exit function runs. Its
  // presence also marks the module as not yet exited, which makes a second call do nothing.
  factory_.reset();
  if (had_factory && exit_) (void)guarded([this] { return exit_(); });
  exit_ = nullptr;
}

std::vector<RawClass> Bundle::classes() const {
  std::vector<RawClass> out;
  if (!factory_) return out;
  abi::int32 n = factory_->countClasses();
  // The count comes from the module and is bounded: -1 becomes 0, and 5000 becomes 1024.
  n = std::clamp<abi::int32>(n, 0, 1024);
  auto f2 = query<abi::IPluginFactory2>(factory_.get(), abi::IPluginFactory2_iid);
  std::string factory_vendor;
  {
    abi::PFactoryInfo info{};
    if (factory_->getFactoryInfo(&info) == abi::kResultOk) factory_vendor = read_c8(info.vendor);
  }
  for (abi::int32 i = 0; i < n; ++i) {
    RawClass c;
    bool ok = false;
    if (f2) {
      abi::PClassInfo2 info{};
      if (f2->getClassInfo2(i, &info) == abi::kResultOk) {
        std::memcpy(c.cid.data(), info.cid, 16);
        c.category = read_c8(info.category);
        c.name = read_c8(info.name);
        c.vendor = read_c8(info.vendor);
        if (c.vendor.empty()) c.vendor = factory_vendor;
        c.version = read_c8(info.version);
        c.sdk_version = read_c8(info.sdkVersion);
        c.sub_categories = read_c8(info.subCategories);
        ok = true;
      }
    }
    // Reached when the factory lacks the second interface or that interface fails for this class.
    // The basic record has no version or subcategories, so those fields stay empty.
    if (!ok) {
      abi::PClassInfo info{};
      // A class that cannot be read is skipped, so positions in the result may differ from the
      // factory's indices.
      if (factory_->getClassInfo(i, &info) != abi::kResultOk) continue;
      std::memcpy(c.cid.data(), info.cid, 16);
      c.category = read_c8(info.category);
      c.name = read_c8(info.name);
      c.vendor = factory_vendor;
    }
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Holds the list mutex through the whole load, so two threads asking for the same path open it
// once and share the bundle. Modules already listed are returned even after shutdown has begun.
std::expected<std::shared_ptr<Bundle>, Vst3Error> load_locked(const fs::path& path) {
  ModuleList& list = loaded();
  std::lock_guard lock(list.mutex);
  for (const auto& [p, bundle] : list.entries) {
    if (p == path) return bundle;
  }
  if (g_modules_exited.load())
    return std::unexpected(Vst3Error::load(path.string(), "plugin hosting has shut down"));

  std::optional<std::expected<Bundle, Vst3Error>> opened;
  if (is_main_thread()) {
    list.main_os_thread = os_thread_id();
    opened.emplace(Bundle::open(path, false));
  } else {
    // Shared with the job, which writes the result on the module thread; the reply's mutex orders
    // that write before the read here.
    auto slot = std::make_shared<std::optional<std::expected<Bundle, Vst3Error>>>();
    const bool answered =
        on_module_thread([slot, path] { slot->emplace(Bundle::open(path, true)); }, std::nullopt);
    if (!answered || !slot->has_value())
      return std::unexpected(Vst3Error::load(path.string(), "the module thread is not running"));
    opened.emplace(std::move(**slot));
  }
  // Failures are not listed, so the next request for this path tries again.
  if (!*opened) return std::unexpected(std::move(opened->error()));
  auto bundle = std::make_shared<Bundle>(std::move(**opened));
  list.entries.emplace_back(path, bundle);
  // Registered after the module was opened, so the hook runs before any exit handlers the module
  // registered while loading.
  register_exit_hook();
  return bundle;
}

}  // namespace

std::expected<std::shared_ptr<Bundle>, Vst3Error> Bundle::load(const fs::path& path) {
  return load_locked(path);
}

void exit_modules() {
  // Only the first call does the work. The flag is set before the list is touched, so loads that
  // check it later are refused.
  if (g_modules_exited.exchange(true)) return;
  ModuleList& list = loaded();
  std::vector<std::shared_ptr<Bundle>> here;
  std::vector<std::shared_ptr<Bundle>> there;
  {
    // Does not wait for a load in progress; in that case the modules are left as they are.
    std::unique_lock lock(list.mutex, std::try_to_lock);
    if (!lock) return;
    const std::uint64_t tid = os_thread_id();
    std::vector<std::pair<fs::path, std::shared_ptr<Bundle>>> kept;
    for (auto it = list.entries.rbegin(); it != list.entries.rend(); ++it) {
      auto& bundle = it->second;
      const bool on_thread = bundle->loaded_on_module_thread();
      // Kept without exiting when a main-thread module is seen from another thread, or when
      // someone besides the list still holds the bundle. Walking backwards exits the newest first:
      // with A, B and C loaded and B in use, C goes before A and B stays listed.
      if ((!on_thread && tid != list.main_os_thread) || bundle.use_count() > 1) {
        kept.push_back(std::move(*it));
        continue;
      }
      (on_thread ? there : here).push_back(std::move(bundle));
    }
    std::reverse(kept.begin(), kept.end());
    list.entries = std::move(kept);
  }
  // The list mutex is already released here, so module code does not run under it.
  for (auto& b : here) b->exit();
  here.clear();
  if (!there.empty()) {
    // Owned jointly with the job, so the bundles stay valid if the wait below times out while the
    // module thread is still exiting them.
    auto batch = std::make_shared<std::vector<std::shared_ptr<Bundle>>>(std::move(there));
    on_module_thread(
        [batch] {
          for (auto& b : *batch) b->exit();
          batch->clear();
        },
        std::chrono::seconds(5));
  }
}

}  // namespace halvorin::vst3_host::ffi
