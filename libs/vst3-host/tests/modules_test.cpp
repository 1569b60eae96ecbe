// Loading modules: entry points, hostile modules, the module list, the module thread and shutdown.
// Shutdown ends VST3 hosting for the whole process, so those cases run in child processes.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <halvorin/base/log.hpp>
#include <halvorin/engine/error.hpp>
#include <halvorin/vst3_host/ffi.hpp>
#include <halvorin/vst3_host/host.hpp>

#include "test_support.hpp"

namespace halvorin::vst3_host::ffi {
namespace {

namespace fs = std::filesystem;
using test::binary;
using test::bundle;
using test::Probe;

// The "vst3:" prefix goes before the 16 class id bytes in hex. The digits are those of the first
// class in the module's table, Test Gain.
constexpr std::string_view kGainId = "vst3:01AB00112233445566778899AABBCCDD";

// The kernel's thread id, the same kind of number the test module records in its entry and exit
// functions, so the two can be compared directly. It also names the thread's directory under
// /proc/self/task.
long os_tid() {
  return static_cast<long>(::syscall(SYS_gettid));
}

// Reads the name the kernel keeps for the thread. If the thread has ended, the file does not open
// and the result is an empty string.
std::string thread_name(long tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

// Loads from a thread other than the main thread.
std::expected<std::shared_ptr<Bundle>, Vst3Error> load_elsewhere(const fs::path& path) {
  // Filled in by the worker. The join comes before the read, so the result needs no lock and is
  // set by the time it is moved out.
  std::optional<std::expected<std::shared_ptr<Bundle>, Vst3Error>> out;
  std::thread([&] { out.emplace(Bundle::load(path)); }).join();
  return std::move(*out);
}

// The child process of a shutdown case reports a broken expectation on standard error and exit status 1.
#define CHILD_EXPECT(cond)                                            \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "child: %s (line %d)\n", #cond, __LINE__); \
      std::_Exit(1);                                                  \
    }                                                                 \
  } while (0)

// A loaded module is found again by its path text, not by the file it leads to. Equal texts share
// one Bundle and one entry call, while another spelling of the same file gets a Bundle and an
// entry call of its own.
TEST(Vst3Modules, SamePathLoadsOnceAndOtherPathTextsLoadAgain) {
  const fs::path file_bundle = test::plugin_root() / "entry" / "LinuxEntry.vst3";
  Probe probe(file_bundle);  // a single-file bundle: the bundle is the binary
  ASSERT_TRUE(probe.ok());
  // The counters belong to the module image, which other cases in this process may have entered
  // already, so the checks compare with this starting value.
  const int before = probe.init_count();
  auto a = Bundle::load(file_bundle);
  ASSERT_TRUE(a) << a.error().text();
  auto b = Bundle::load(file_bundle);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(probe.init_count(), before + 1);  // ModuleEntry stands in for InitDll
  EXPECT_FALSE((*a)->loaded_on_module_thread());

  // fs::path compares element by element without normalising, so the "." makes this path unequal
  // to the first one.
  auto c = Bundle::load(test::plugin_root() / "entry" / "." / "LinuxEntry.vst3");
  ASSERT_TRUE(c);
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(probe.init_count(), before + 2);
}

TEST(Vst3Modules, ClassesOfTheFactory) {
  auto b = Bundle::load(bundle("main", "HalvorinTest"));
  ASSERT_TRUE(b) << b.error().text();
  const auto classes = (*b)->classes();
  // The table lists the gain's class id twice and both rows are counted here, so classes() reports
  // rows without removing duplicates.
  ASSERT_EQ(classes.size(), 7u);
  EXPECT_EQ(hex(classes[0].cid), "01AB00112233445566778899AABBCCDD");
  EXPECT_EQ(classes[0].category, "Audio Module Class");
  EXPECT_EQ(classes[0].name, "Test Gain");
  EXPECT_EQ(classes[0].vendor, "Halvorin Tests");  // empty class vendor: the factory's, trimmed
  EXPECT_EQ(classes[0].version, "1.2.3");
  EXPECT_EQ(classes[0].sdk_version, "VST 3.7");
  EXPECT_EQ(classes[0].sub_categories, "Fx|Dynamics");
  EXPECT_EQ(classes[1].category, "Component Controller Class");
  EXPECT_EQ(classes[2].vendor, "Synth Works");

  Probe probe(binary("main", "HalvorinTest"));
  // The factory now claims 5000 classes but can describe indexes 0 to 7. This call also resets the
  // count of getClassInfo2 calls, so the seven made above do not enter the next check.
  probe.class_count(5000);
  const auto many = (*b)->classes();
  // Answers the calls made since the last reset and, in the same step, sets the claimed count to
  // -1 for the empty-list check below.
  EXPECT_EQ(probe.class_count(-1), 1024);  // read for the first 1024 only
  ASSERT_EQ(many.size(), 8u);              // rows the factory cannot describe are skipped
  const RawClass& legacy = many.back();    // described through the first interface only
  EXPECT_EQ(legacy.name, "Legacy");
  EXPECT_EQ(legacy.vendor, "Halvorin Tests");
  EXPECT_TRUE(legacy.version.empty() && legacy.sdk_version.empty() && legacy.sub_categories.empty());
  EXPECT_TRUE((*b)->classes().empty());
  // Back to the table's own count, since the setting lives in the module and would outlast this
  // case while the module stays mapped.
  probe.class_count(-2);
}

TEST(Vst3Modules, HostileModulesFailWithTheirReasons) {
  struct Case {
    std::string name;
    std::string reason_prefix;
    int exits;  // ExitDll calls expected while failing
  };
  // An ExitDll call is owed once InitDll has succeeded. InitFails never gets that far, so it
  // expects 0; the other two fail after a good entry and expect 1.
  const Case cases[] = {
      {"InitFails", "InitDll failed", 0},
      {"NoFactory", "not a VST3 plugin: ", 1},
      {"NullFactory", "GetPluginFactory returned null", 1},
  };
  for (const auto& c : cases) {
    Probe probe(binary("bad", c.name));  // keeps the module mapped after the host unloads it
    ASSERT_TRUE(probe.ok()) << c.name;
    const int inits = probe.init_count();
    const int exits = probe.exit_count();
    auto r = Bundle::load(bundle("bad", c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), Vst3Error::Kind::Load);
    EXPECT_EQ(r.error().subject(), bundle("bad", c.name).string());
    EXPECT_TRUE(r.error().reason().starts_with(c.reason_prefix)) << r.error().text();
    EXPECT_EQ(probe.init_count(), inits + 1) << c.name;
    EXPECT_EQ(probe.exit_count(), exits + c.exits) << c.name;
  }
  // The bundle has its architecture folder but nothing in it, so the load fails before there is a
  // binary to open.
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "Empty.vst3" / "Contents" / "x86_64-linux");
  auto r = Bundle::load(tmp.path() / "Empty.vst3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot load VST3 plugin " + (tmp.path() / "Empty.vst3").string() + ": no loadable binary");
  const fs::path junk = tmp.path() / "Junk.vst3";
  test::touch(junk);
  r = Bundle::load(junk);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().reason().empty());  // the loader's own text
}

TEST(Vst3Modules, ARequestFromAWorkerThreadLoadsOnTheModuleThread) {
  // The "." gives a path text that the other cases here do not use, so a Bundle already loaded on
  // the main thread cannot answer the request.
  const fs::path path = test::plugin_root() / "main" / "." / "HalvorinTest.vst3";
  Probe probe(binary("main", "HalvorinTest"));
  auto b = load_elsewhere(path);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE((*b)->loaded_on_module_thread());
  const long init_thread = probe.init_thread();
  EXPECT_NE(init_thread, os_tid());
  EXPECT_EQ(thread_name(init_thread), "vst3-modules");
  EXPECT_TRUE(module_thread_running());

  // Jobs run there one at a time, in order.
  std::vector<long> ran;
  // The jobs write to a local vector by reference and it is read without a lock, which relies on a
  // true result meaning that the job has finished.
  EXPECT_TRUE(on_module_thread([&] { ran.push_back(os_tid()); }, std::nullopt));
  EXPECT_TRUE(on_module_thread([&] { ran.push_back(os_tid()); }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(ran, (std::vector<long>{init_thread, init_thread}));
}

// ---- shutdown, each case in a child process ------------------------------------------------------

class Vst3Shutdown : public ::testing::Test {
 protected:
  // The "threadsafe" style starts the test binary afresh for the child instead of continuing from
  // a fork, so modules and threads left by earlier cases are not there.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Two Bundles are dropped as soon as they load and one is held. The dropped ones stay in the
// module list, so exit_modules() exits them in reverse order of loading, and the held one is
// passed over.
void main_thread_modules_exit_newest_first() {
  ::setenv("HALVORIN_TEST_EXIT_PRINT", "1", 1);
  CHILD_EXPECT(Bundle::load(bundle("main", "HalvorinTest")));
  CHILD_EXPECT(Bundle::load(test::plugin_root() / "entry" / "LinuxEntry.vst3"));
  auto held = Bundle::load(test::plugin_root() / "entry" / "." / "LinuxEntry.vst3");
  CHILD_EXPECT(held);
  exit_modules();
  exit_modules();  // once per process
  shutdown();
  // A module still held stayed in the list and is still handed out; a new one is refused.
  auto again = Bundle::load(test::plugin_root() / "entry" / "." / "LinuxEntry.vst3");
  CHILD_EXPECT(again && again->get() == held->get());
  // This path was not loaded before. The reason is the shutdown's and not the module's own null
  // factory, so the refusal comes first.
  auto refused = Bundle::load(bundle("bad", "NullFactory"));
  CHILD_EXPECT(!refused && refused.error().reason() == "plugin hosting has shut down");
  std::fprintf(stderr, "done\n");
  // _Exit skips exit handlers and static destructors, so nothing more can reach standard error
  // after "done".
  std::_Exit(0);
}

// The pattern is anchored at both ends, so it checks the order and also that no further ExitDll
// line was printed by the repeated calls.
TEST_F(Vst3Shutdown, MainThreadModulesExitNewestFirstOncePerProcess) {
  EXPECT_EXIT(main_thread_modules_exit_newest_first(), ::testing::ExitedWithCode(0),
              "^ExitDll LinuxEntry\nExitDll HalvorinTest\ndone\n$");
}

void engine_shutdown_reaches_the_modules() {
  ::setenv("HALVORIN_TEST_EXIT_PRINT", "1", 1);
  CHILD_EXPECT(Bundle::load(bundle("main", "HalvorinTest")));
  // The child does not call exit_modules() itself; the ExitDll line has to come through the
  // engine's own shutdown.
  engine::shutdown_plugin_hosts();
  auto refused = Bundle::load(bundle("bad", "NullFactory"));
  CHILD_EXPECT(!refused && refused.error().reason() == "plugin hosting has shut down");
  std::fprintf(stderr, "done\n");
  std::_Exit(0);
}

TEST_F(Vst3Shutdown, TheEnginesPluginHostShutdownExitsTheModules) {
  EXPECT_EXIT(engine_shutdown_reaches_the_modules(), ::testing::ExitedWithCode(0),
              "^ExitDll HalvorinTest\ndone\n$");
}

// One module is loaded on the main thread and one on the module thread, then shutdown is asked for
// from a third. The main thread's module must not be exited from there, so its name is missing
// from the expected output.
void off_main_shutdown_leaves_main_thread_modules() {
  ::setenv("HALVORIN_TEST_EXIT_PRINT", "1", 1);
  CHILD_EXPECT(Bundle::load(bundle("main", "HalvorinTest")));
  CHILD_EXPECT(load_elsewhere(test::plugin_root() / "entry" / "LinuxEntry.vst3"));
  Probe entry(test::plugin_root() / "entry" / "LinuxEntry.vst3");
  std::thread(exit_modules).join();
  CHILD_EXPECT(entry.exit_count() == 1);
  // ExitDll has to run on the thread that ran InitDll, not on the one that called exit_modules().
  CHILD_EXPECT(entry.exit_thread() == entry.init_thread());
  std::fprintf(stderr, "done\n");
  std::_Exit(0);
}

TEST_F(Vst3Shutdown, FromAnotherThreadOnlyModuleThreadModulesExit) {
  EXPECT_EXIT(off_main_shutdown_leaves_main_thread_modules(), ::testing::ExitedWithCode(0),
              "^ExitDll LinuxEntry\ndone\n$");
}

void live_instance_keeps_its_module() {
  ::setenv("HALVORIN_TEST_EXIT_PRINT", "1", 1);
  // HOME and VST3_PATH are redirected so that the search finds the test module and not plug-ins
  // installed for the user.
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("VST3_PATH", (test::plugin_root() / "main").c_str(), 1);
  auto plugin = create(kGainId);
  CHILD_EXPECT(plugin);
  exit_modules();
  // Dropping the instance after the shutdown must not bring a late ExitDll; the pattern allows
  // nothing but "done".
  plugin.reset();
  // Created before the shutdown, the module stays loaded: a new instance still works.
  CHILD_EXPECT(create(kGainId));
  std::fprintf(stderr, "done\n");
  std::_Exit(0);
}

TEST_F(Vst3Shutdown, AModuleWithALiveInstanceIsNotExited) {
  EXPECT_EXIT(live_instance_keeps_its_module(), ::testing::ExitedWithCode(0), "^done\n$");
}

// The first job shows that the thread works. A job that throws makes its own call return false,
// and from then on jobs and worker loads are refused, while a load on the main thread needs no
// module thread and succeeds.
void faulting_job_stops_the_module_thread() {
  CHILD_EXPECT(on_module_thread([] {}, std::nullopt));
  CHILD_EXPECT(!on_module_thread([] { throw std::runtime_error("fault"); }, std::nullopt));
  CHILD_EXPECT(!on_module_thread([] {}, std::nullopt));
  auto r = load_elsewhere(bundle("main", "HalvorinTest"));
  CHILD_EXPECT(!r && r.error().reason() == "the module thread is not running");
  CHILD_EXPECT(Bundle::load(bundle("main", "HalvorinTest")));  // the main thread still loads in place
  std::fprintf(stderr, "done\n");
  std::_Exit(0);
}

TEST_F(Vst3Shutdown, AFaultingJobStopsTheModuleThreadForGood) {
  EXPECT_EXIT(faulting_job_stops_the_module_thread(), ::testing::ExitedWithCode(0), "^done\n$");
}

void exit_hook_runs_at_process_exit() {
  ::setenv("HALVORIN_TEST_EXIT_PRINT", "1", 1);
  CHILD_EXPECT(Bundle::load(bundle("main", "HalvorinTest")));
  // std::exit runs the registered exit handlers, which the _Exit of the other cases would skip. No
  // shutdown is called here, so the ExitDll line must come from such a handler.
  std::exit(0);
}

TEST_F(Vst3Shutdown, TheExitHookExitsModulesAtProcessExit) {
  // Not anchored, so other output around the line is accepted.
  EXPECT_EXIT(exit_hook_runs_at_process_exit(), ::testing::ExitedWithCode(0), "ExitDll HalvorinTest\n");
}

void stuck_module_thread_times_out() {
  CHILD_EXPECT(load_elsewhere(bundle("slow", "SlowExit")));
  const auto start = std::chrono::steady_clock::now();
  exit_modules();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The module sleeps 30 seconds in its exit function. The lower limit leaves 100 ms of slack
  // under the five-second wait, and the upper one proves that the full sleep was not waited out.
  CHILD_EXPECT(waited >= std::chrono::milliseconds(4900) && waited < std::chrono::seconds(20));
  std::fprintf(stderr, "done\n");
  std::_Exit(0);
}

TEST_F(Vst3Shutdown, AModuleThreadStuckInExitDllIsWaitedForFiveSeconds) {
  EXPECT_EXIT(stuck_module_thread_times_out(), ::testing::ExitedWithCode(0), "^done\n$");
}

void shutdown_during_a_load_exits_nothing() {
  ::setenv("HALVORIN_TEST_EXIT_PRINT", "1", 1);
  // Loaded before the slow-init variable is set, so this entry is quick and the module is in the
  // list when shutdown comes.
  CHILD_EXPECT(Bundle::load(bundle("main", "HalvorinTest")));
  ::setenv("HALVORIN_TEST_SLOW_INIT", "1", 1);
  std::thread loader([] { CHILD_EXPECT(Bundle::load(test::plugin_root() / "entry" / "LinuxEntry.vst3")); });
  // The entry sleeps for 600 ms, so after 200 ms the load is still running with about 400 ms to
  // go. Its own CHILD_EXPECT requires that it still succeeds.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  exit_modules();  // the list is busy: gives up, but hosting is over
  loader.join();
  auto refused = Bundle::load(bundle("bad", "InitFails"));
  CHILD_EXPECT(!refused && refused.error().reason() == "plugin hosting has shut down");
  // The list is free now, but the earlier call has used up the one shutdown, so still no ExitDll
  // line may appear.
  exit_modules();
  std::fprintf(stderr, "done\n");
  std::_Exit(0);
}

TEST_F(Vst3Shutdown, ShutdownWhileALoadHoldsTheListExitsNothing) {
  EXPECT_EXIT(shutdown_during_a_load_exits_nothing(), ::testing::ExitedWithCode(0), "^done\n$");
}

}  // namespace
}  // namespace halvorin::vst3_host::ffi
