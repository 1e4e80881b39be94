/*
 * Collects the text of a generated C++ source in one string through line, byte_array and
 * number_array, in the order they are called. write_if_changed then compares that text with the
 * file on disk and rewrites the file only when the two differ.
 */
#include "tools/embed_front_end/source_writer.h"

#include <fstream>
#include <sstream>

std::string c_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      // Always three octal digits, so a following digit is never taken in.
      out += '\\';
      // For example, byte 255 gives digits 3, 7, 7, written as \377, and byte 10 gives \012.
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
  return out;
}

void SourceWriter::line(std::string_view text) {
  text_ += text;
  text_ += '\n';
}

void SourceWriter::byte_array(std::string_view name, std::string_view bytes) {
  text_ += "constexpr unsigned char ";
  text_ += name;
  text_ += "[] =";
  // Empty data still yields a valid initializer, an array that holds only the NUL.
  if (bytes.empty()) text_ += " \"\"";
  constexpr std::size_t kChunk = 64;
  // The data is split into adjacent literals that the compiler joins; 130 bytes become pieces of
  // 64, 64 and 2.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    text_ += "\n    ";
    text_ += c_string_literal(bytes.substr(at, kChunk));
  }
  text_ += ";\n";
}

void SourceWriter::number_array(std::string_view name, const std::vector<std::uint32_t>& values) {
  text_ += "constexpr std::uint32_t ";
  text_ += name;
  text_ += "[] = {";
  for (std::size_t i = 0; i < values.size(); ++i) {
    text_ += (i % 8 == 0) ? "\n    " : " ";
    text_ += std::to_string(values[i]) + "u,";
  }
  text_ += "\n};\n";
}

bool SourceWriter::write_if_changed(const std::filesystem::path& path) const {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      // Returning early leaves the file and its timestamp untouched.
      if (old.str() == text_) return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text_;
  // The result is false if the file could not be opened or written.
  return static_cast<bool>(out.flush());
}
