// The agent's connection loop fed any byte stream by a client that then
// closes its side: one reply per complete frame of an allowed length, in
// order, each one the protocol allows, and the connection ends when the frames
// do (no hang, no reply to a bad or cut frame).

#include <cstdint>

#include "fuzz/fuzz_support.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& agent = fuzz::FuzzAgent::instance();
  const ByteView input(data, size);
  const Bytes replies = agent.converse(input);

  WireReader requests(input);
  WireReader answers(replies);
  for (;;) {
    WireReader peek = requests;
    const auto length = peek.u32();
    if (!length || *length == 0 || *length > 262144 || peek.remaining() < *length) break;
    const auto request = requests.string();
    const auto reply = answers.string();
    FUZZ_CHECK(reply.has_value());
    fuzz::check_reply(agent, *request, *reply);
  }
  FUZZ_CHECK(answers.at_end());
  return 0;
}
