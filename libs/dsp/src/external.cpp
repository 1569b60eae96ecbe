#include <halvorin/dsp/external.hpp>

#include <halvorin/base/text.hpp>
#include <halvorin/platform/isolated.hpp>

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define HALVORIN_X86_FLOAT_CONTROL 1
#else
#include <cfenv>
#endif

namespace halvorin::dsp::external {

#ifdef HALVORIN_X86_FLOAT_CONTROL

FloatControlGuard::FloatControlGuard() noexcept : sse_(_mm_getcsr()) {
  __asm__ volatile("fnstcw %0" : "=m"(x87_));
}

FloatControlGuard::~FloatControlGuard() {
  _mm_setcsr(sse_);
  __asm__ volatile("fldcw %0" : : "m"(x87_));
}

#else

// Elsewhere only the rounding mode is kept.
FloatControlGuard::FloatControlGuard() noexcept : sse_(static_cast<std::uint32_t>(std::fegetround())) {}

FloatControlGuard::~FloatControlGuard() {
  std::fesetround(static_cast<int>(sse_));
}

#endif

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return base::utf8_lossy(std::string_view(x.what()));
  } catch (...) {
  }
  return "an exception that is not a standard one";
}

std::uint32_t numeric_param_id(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return 4294967295u;
  return v;
}

std::string error_text(std::string_view format, ErrorKind kind, std::string_view subject,
                       std::string_view reason) {
  switch (kind) {
    case ErrorKind::Load:
      return fmt::format("cannot load {} plugin {}: {}", format, subject, reason);
    case ErrorKind::NotFound:
      return fmt::format("no {} plugin `{}`", format, subject);
    case ErrorKind::Create:
      return fmt::format("cannot create {} plugin `{}`: {}", format, subject, reason);
    case ErrorKind::Process:
      return fmt::format("{} processing: {}", format, subject);
    case ErrorKind::Unsupported:
      break;
  }
  return fmt::format("{} plugins are not supported on this platform", format);
}

std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
  if (!base::is_valid_utf8(path.native())) return std::unexpected("path contains invalid UTF-8 characters");
  return path.native();
}

ScanAnswer scan_isolated(const std::filesystem::path& bundle, const std::function<ScanAnswer()>& list,
                         std::chrono::milliseconds timeout) {
  if (!path_text(bundle)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  // The child answers {"records": [[text, ...], ...]} or {"error": reason}; every text it sends is
  // already valid UTF-8 (texts from plug-ins are decoded lossily).
  const auto child = platform::run_isolated(
      [&] {
        auto answer = guarded(list);
        json::Value out = json::Value::object();
        if (!answer) {
          out["error"] = "scanning " + answer.error();
        } else if (!*answer) {
          out["error"] = answer->error();
        } else {
          out["records"] = **answer;
        }
        return out.dump(-1, ' ', false, json::Value::error_handler_t::replace);
      },
      timeout);
  if (!child) return std::unexpected("scanning " + child.error());
  const json::Value v = json::Value::parse(*child, nullptr, false);
  if (v.is_object()) {
    if (const auto e = v.find("error"); e != v.end() && e->is_string())
      return std::unexpected(e->get<std::string>());
    if (const auto r = v.find("records"); r != v.end() && r->is_array()) {
      std::vector<ScanRecord> records;
      for (const auto& record : *r) {
        if (!record.is_array()) break;
        ScanRecord texts;
        for (const auto& t : record)
          if (t.is_string()) texts.push_back(t.get<std::string>());
        records.push_back(std::move(texts));
      }
      if (records.size() == r->size()) return records;
    }
  }
  return std::unexpected(std::string("scanning gave an answer that cannot be read"));
}

}  // namespace halvorin::dsp::external
