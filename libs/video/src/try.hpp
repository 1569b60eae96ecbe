#pragma once
// Early return of a failed result inside the readers.

#define HALVORIN_VIDEO_CAT2(a, b) a##b
#define HALVORIN_VIDEO_CAT(a, b) HALVORIN_VIDEO_CAT2(a, b)

// auto var = value of expr, or return its error.
#define TRY_ASSIGN(var, expr)                                                    \
  auto HALVORIN_VIDEO_CAT(var, _result) = (expr);                                \
  if (!HALVORIN_VIDEO_CAT(var, _result))                                         \
    return std::unexpected(std::move(HALVORIN_VIDEO_CAT(var, _result).error())); \
  auto var = std::move(*HALVORIN_VIDEO_CAT(var, _result))

// Return the error of expr, if any.
#define TRY(expr)                                                             \
  do {                                                                        \
    auto try_result_ = (expr);                                                \
    if (!try_result_) return std::unexpected(std::move(try_result_.error())); \
  } while (0)
