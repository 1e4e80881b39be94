#pragma once
// Writes the generated C++ sources: byte arrays as string literals (much
// quicker for the compiler than lists of numbers) and the file itself only
// when its text changed, so an unchanged front end rebuilds nothing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A C++ string literal of the bytes, with octal escapes where needed.
std::string c_string_literal(std::string_view bytes);

class SourceWriter {
 public:
  void line(std::string_view text);
  // constexpr unsigned char name[] = "…"; (the literal's closing NUL is not
  // part of the data: users take the size from elsewhere)
  void byte_array(std::string_view name, std::string_view bytes);
  void number_array(std::string_view name, const std::vector<std::uint32_t>& values);
  bool write_if_changed(const std::filesystem::path& path) const;

 private:
  std::string text_;
};
