// The routines every subcommand shares: options, the failure line and the printing rule.

#include <halvorin/base/text.hpp>
#include <halvorin/dsp/external.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "cli.hpp"

namespace halvorin::cli {
namespace {

// Held while a line is written and while the stream is switched, so that lines from several
// threads don't mix and none sees a half-made switch.
std::mutex g_out_mutex;
std::FILE* g_out = nullptr;  // the kept standard output, once `keep_stdout_for_output` has run

// Reads `g_out` without locking, so the caller must already hold `g_out_mutex`, as `outln` does.
std::FILE* output() {
  return g_out ? g_out : stdout;
}

}  // namespace

// The first match decides, and the next argument is returned whatever it looks like: `--rate 1
// --rate 2` gives "1".
std::optional<std::string> arg_value(Args args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == option)
      return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

bool has_flag(Args args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

namespace {

// "--" passes this test too, which is why both callers compare with `kEndOfOptions` first.
bool is_option(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '-';
}

bool listed(std::span<const std::string_view> list, std::string_view arg) {
  return std::ranges::find(list, arg) != list.end();
}

// "--" ends the options, as elsewhere on the command line: what follows is taken as words, so that a
// file named "-x.wav" can be given.
constexpr std::string_view kEndOfOptions = "--";

}  // namespace

std::optional<std::string> usage_problem(Args args, const OptionRules& rules) {
  std::size_t word_count = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kEndOfOptions) {
      // The `args.size() - i - 1` arguments after "--" are all words. With `max_words` 1 and `a --
      // b c`, `i` is 1 and `word_count` 1, so 1 + 2 exceeds 1 and index 1 + 1 + 1 - 1 = 2 names
      // `b`, the first word too many. `word_count` can't exceed `max_words` here, as the check
      // below returns first.
      if (word_count + (args.size() - i - 1) > rules.max_words)
        return fmt::format("unexpected argument `{}`",
                           base::shorten(args[i + 1 + rules.max_words - word_count]));
      return std::nullopt;
    }
    if (!is_option(arg)) {
      if (++word_count > rules.max_words) return fmt::format("unexpected argument `{}`", base::shorten(arg));
      continue;
    }
    if (listed(rules.flags, arg)) continue;
    if (!listed(rules.values, arg)) return fmt::format("unknown option `{}`", base::shorten(arg));
    if (i + 1 == args.size()) {
      if (listed(rules.optional_values, arg)) continue;
      return fmt::format("option `{}` needs a value", arg);
    }
    // Stepping over the value keeps it from being judged as an option or a word, so `--start -1`
    // passes.
    const std::string& value = args[++i];
    for (const auto& check : rules.checks)
      if (check.option == arg && !check.valid(value))
        return fmt::format("invalid value `{}` for `{}`", base::shorten(value), arg);
  }
  return std::nullopt;
}

// With `--rate` among the values, `--rate 48000 a b` becomes `a b --rate 48000`. Each value still
// follows its option, so `arg_value` works on the result.
std::vector<std::string> words_first(Args args, const OptionRules& rules) {
  std::vector<std::string> words;
  std::vector<std::string> options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kEndOfOptions) {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!is_option(args[i])) {
      words.push_back(args[i]);
      continue;
    }
    options.push_back(args[i]);
    // An option that ends the line without its value stays last after the reordering, so
    // `arg_value` still finds none for it.
    if (listed(rules.values, args[i]) && i + 1 < args.size()) options.push_back(args[++i]);
  }
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

// The status from `fail` is dropped: 2 tells a usage error from a failed command's 1.
int usage_fail(std::string_view problem, std::string_view synopsis) {
  fail(fmt::format("{} (usage: {})", problem, synopsis));
  return 2;
}

int fail(std::string_view message) {
  std::string line = "halvorin-cli: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// `fail` serves only to print here; its status is ignored, so a notice doesn't change the exit
// status.
void warn_plugin_notices() {
  for (const auto& notice : dsp::external::take_plugin_notices()) fail(fmt::format("warning: {}", notice));
}

void outln(std::string_view line) {
  std::lock_guard lock(g_out_mutex);
  // A closed or broken standard output must not stop later work, so write errors are ignored.
  std::FILE* out = output();
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::FILE* keep_stdout_for_output() {
  std::lock_guard lock(g_out_mutex);
  if (g_out) return g_out;
  // Text still buffered must leave before descriptor 1 changes, or it would come out on standard
  // error.
  std::fflush(stdout);
  // The copy gets number 3 or higher, clear of the standard streams, and is closed on exec, so
  // programs started later don't inherit it.
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return stdout;
  std::FILE* f = ::fdopen(kept, "w");
  if (!f) {
    ::close(kept);
    return stdout;
  }
  // The last step that can fail. `g_out` is set only after it, so on failure `outln` goes on using
  // plain `stdout`; `fclose` also closes `kept`.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(f);
    return stdout;
  }
  g_out = f;
  return f;
}

}  // namespace halvorin::cli
