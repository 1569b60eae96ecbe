// Parameter descriptions of CLAP plug-ins, built from what an instance reports.

#include <halvorin/clap_host/host.hpp>

#include <cmath>

namespace halvorin::clap_host::registry {

// Turns the raw parameters of an instance into the descriptions the rest of the program uses,
// leaving out hidden and read-only ones. Their texts and lists are stored for the life of the
// process, because a description only refers to them.
std::vector<dsp::ParamInfo> build_info(const ffi::Instance& instance,
                                       const std::vector<ffi::RawParam>& params) {
  std::vector<dsp::ParamInfo> out;
  for (const auto& p : params) {
    if (p.flags & (CLAP_PARAM_IS_HIDDEN | CLAP_PARAM_IS_READONLY)) continue;
    out.push_back(param_info(instance, p));
  }
  return out;
}

dsp::ParamInfo param_info(const ffi::Instance& instance, const ffi::RawParam& param) {
  dsp::ParamInfo info;
  info.id = leak(std::to_string(param.id));
  if (param.name.empty()) {
    info.name = leak("Param " + std::to_string(param.id));
  } else if (!param.module.empty()) {
    info.name = leak(param.module + "/" + param.name);
  } else {
    info.name = leak(param.name);
  }
  info.min = static_cast<float>(param.min);
  info.max = static_cast<float>(param.max);
  info.default_value = static_cast<float>(param.default_value);
  info.taper = dsp::Taper::Linear;
  info.unit = dsp::Unit::None;
  const bool stepped = (param.flags & CLAP_PARAM_IS_STEPPED) != 0;
  const bool is_enum = (param.flags & CLAP_PARAM_IS_ENUM) != 0;
  // Only stepped ranges from 0 get a special unit. A range of 0 to 1 is a toggle unless flagged as
  // an enum; other tops up to 128 become a choice, and the rest stay plain numbers.
  if (stepped && param.min == 0.0) {
    if (!is_enum && param.max == 1.0) {
      info.unit = dsp::Unit::Toggle;
    } else if (param.max >= 1.0 && param.max <= 128.0) {
      info.unit = dsp::Unit::Choice;
      const auto top = static_cast<int>(std::trunc(param.max));
      std::vector<std::string_view> labels;
      // Both ends count, so a top of 3 gives four labels, and a value without text is labelled by
      // its number.
      for (int v = 0; v <= top; ++v) {
        auto text = instance.value_text(param.id, static_cast<double>(v));
        labels.push_back(leak(text ? std::move(*text) : std::to_string(v)));
      }
      info.choices = leak_list(std::move(labels));
    }
  }
  return info;
}

}  // namespace halvorin::clap_host::registry
