#pragma once
// Everything of the musical time library.
#include <halvorin/time/error.hpp>
#include <halvorin/time/format.hpp>
#include <halvorin/time/grid.hpp>
#include <halvorin/time/tempo.hpp>
#include <halvorin/time/timecode.hpp>
#include <halvorin/time/units.hpp>
