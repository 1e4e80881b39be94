#pragma once
// Failures are values. The error side of a Result is the user-facing text that
// the caller passes on unchanged (or prefixes with its own sentence).
//
// A Result may not be ignored: `f(); g();` does not compile when f can fail.
// A caller that means to drop a failure writes `(void)f();`.

#include <expected>
#include <string>
#include <utility>

namespace tarnwick {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  Result() = default;
  // From a plain std::expected of the same types (what its monadic members give).
  Result(Base base) : Base(std::move(base)) {}
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace tarnwick

#define TARNWICK_RESULT_CONCAT_INNER_(a, b) a##b
#define TARNWICK_RESULT_CONCAT_(a, b) TARNWICK_RESULT_CONCAT_INNER_(a, b)

// Returns the failure of `expr` (a Result or Status) from the enclosing
// function; its value, if any, is dropped.
#define TARNWICK_RETURN_IF_ERROR(...)                                   \
  do {                                                                  \
    if (auto&& tarnwick_checked_ = (__VA_ARGS__); !tarnwick_checked_) { \
      return std::unexpected(std::move(tarnwick_checked_).error());     \
    }                                                                   \
  } while (false)

// `lhs = *expr` when `expr` succeeded, else returns its failure from the
// enclosing function. `lhs` may declare a variable: `ASSIGN_OR_RETURN(auto x, f())`.
#define TARNWICK_ASSIGN_OR_RETURN(lhs, ...) \
  TARNWICK_ASSIGN_OR_RETURN_IMPL_(TARNWICK_RESULT_CONCAT_(tarnwick_result_, __LINE__), lhs, __VA_ARGS__)

#define TARNWICK_ASSIGN_OR_RETURN_IMPL_(result, lhs, ...)         \
  auto result = (__VA_ARGS__);                                    \
  if (!result) return std::unexpected(std::move(result).error()); \
  lhs = std::move(*result)
