#pragma once
// Failures are values. The error side of a Result is the user-facing text that
// the caller passes on unchanged (or prefixes with its own sentence).

#include <expected>
#include <string>
#include <utility>

namespace tarnwick {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace tarnwick
