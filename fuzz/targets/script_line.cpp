// Command script lines, run by the `script` subcommand on the demo session with --keep-going: whatever
// the lines hold, the script ends with a status and the process stays sound.
#include <halvorin/engine/registry.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../support.hpp"
#include "cli.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvorin::fuzz::sandbox();
  // Results of the script's commands are of no interest here.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  static const std::vector<std::string_view> excluded = [] {
    std::vector<std::string_view> ids;
    for (const auto& row : engine::command_specs())
      if (fuzz::is_excluded_command(row.id)) ids.push_back(row.id);
    return ids;
  }();
  const std::string_view text = fuzz::as_text({data, size});
  // A whole id only: `edit.select_all` holds `edit.select` but is another command.
  const auto whole_id_at = [&](std::size_t at, std::size_t len) {
    const auto id_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    };
    return (at == 0 || !id_char(text[at - 1])) && (at + len == text.size() || !id_char(text[at + len]));
  };
  for (std::string_view id : excluded)
    for (auto at = text.find(id); at != std::string_view::npos; at = text.find(id, at + 1))
      if (whole_id_at(at, id.size())) return 0;

  const std::string path = fuzz::sandbox() + "/in.script";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fuzz::finding("cannot write the script", path);
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  const std::vector<std::string> args{path, "--demo", "--keep-going"};
  const int status = cli::script_main(args);
  fuzz::expect(status == 0 || status == 1, "the script ended with an unexpected status",
               std::to_string(status));
  return 0;
}
