// The strict PEM reader: whatever it accepts is one block that, written back
// in the canonical form, gives the input again (modulo the line-end style).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz/fuzz_support.h"
#include "keys/strict_pem.h"

using namespace tarnwick;

namespace {

std::string canonical(std::string_view label, ByteView bytes, std::size_t width) {
  const std::string base64 = base64_encode(bytes);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < base64.size(); i += width) out += base64.substr(i, width) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

// CR LF and lone CR become LF; a missing final line end is added.
std::string with_lf_line_ends(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t width : {std::size_t{64}, std::size_t{70}}) {
    auto block = keys::decode_strict_pem(text, width);
    if (!block) {
      FUZZ_CHECK(!block.error().empty());
      continue;
    }
    FUZZ_CHECK(canonical(block->label, block->bytes.bytes(), width) == with_lf_line_ends(text));
    if (width == 64) {
      const auto labelled = keys::decode_strict_pem_labelled(text, block->label);
      FUZZ_CHECK(labelled && labelled->equals(block->bytes.bytes()));
    }
  }
  return 0;
}
