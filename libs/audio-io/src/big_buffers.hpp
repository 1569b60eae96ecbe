#pragma once
// The big sample and byte buffers of the readers and writers are advised onto huge pages before they
// are filled.

#include <halvorin/platform/huge_pages.hpp>

namespace halvorin::audio_io::detail {
using platform::prefer_huge_pages;
using platform::reserved_floats;
}  // namespace halvorin::audio_io::detail
