/*
 * Lets a table row name its unit and taper without the enum's name and builds the row as a
 * constant expression.
 */
#pragma once
// Shorthands for the static description tables of the built-in plug-ins.

#include <array>
#include <span>
#include <string_view>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::plugins::tables {

inline constexpr Unit None = Unit::None, Db = Unit::Db, Hz = Unit::Hz, Ms = Unit::Ms, Percent = Unit::Percent,
                      Ratio = Unit::Ratio, Semitones = Unit::Semitones, Cents = Unit::Cents,
                      Seconds = Unit::Seconds, Toggle = Unit::Toggle, Choice = Unit::Choice;
inline constexpr Taper Linear = Taper::Linear, Log = Taper::Log;

constexpr ParamInfo param(std::string_view id, std::string_view name, float min, float max, float def,
                          Unit unit, Taper taper, std::span<const std::string_view> choices = {}) {
  // Nothing is checked or adjusted here, so the caller keeps min <= def <= max and keeps the array
  // behind choices alive.
  return ParamInfo{id, name, min, max, def, unit, taper, choices};
}

}  // namespace halvorin::dsp::plugins::tables
