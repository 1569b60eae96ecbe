// Clip group files, imported into the demo session.
#include "file_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  using Kind = engine::EngineError::Kind;
  fuzz::check_file_command({data, size}, "file.import_clip_groups", "in.bfgrp", json::Value::object(),
                           {Kind::BadParams, Kind::Io});
  return 0;
}
