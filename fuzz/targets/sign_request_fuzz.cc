// The sign-request body: whatever the bytes, the answer is nothing (the
// failure reply) or a signature by exactly the key whose blob was asked for.

#include <cstdint>

#include "fuzz/fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& agent = fuzz::FuzzAgent::instance();
  const ByteView body(data, size);
  const auto reply = agent.sign(body);
  if (!reply) return 0;
  Bytes request{13};
  request.insert(request.end(), body.begin(), body.end());
  fuzz::check_reply(agent, request, *reply);
  return 0;
}
