#pragma once
// Finds the inline script and style elements of an HTML page, whose contents
// a content security policy must admit by hash. A script with a "src"
// attribute is not inline. Comments are skipped.

#include <string>
#include <string_view>
#include <vector>

struct InlineElement {
  bool script;          // false: a style element
  std::string content;  // the exact text between the start and end tags
};

std::vector<InlineElement> find_inline_elements(std::string_view html);
