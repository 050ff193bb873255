// Poll answers as a relay sends them: a body parses unless it is shorter than 8 bytes, and a run
// of answers (any numbers, repeats, gaps) fed to the client's rules delivers records only in
// sequence order and each sequence number at most once.
#include <cstdlib>
#include <map>
#include <vector>

#include "tunnel/poll_transport.hpp"

using namespace zq;
using namespace zq::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto whole = parse_poll_answer(ByteView(data, size));
  if (whole.has_value() != (size >= 8)) std::abort();

  // The input as a run of answers: a length byte, then that many body bytes.
  PollCore core;
  std::map<std::uint64_t, std::vector<Bytes>> model;  // answers waiting, as the rules keep them
  std::size_t at = 0;
  while (at < size) {
    const std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
    const ByteView body(data + at + 1, len);
    at += 1 + len;
    auto answer = parse_poll_answer(body);
    if (!answer) continue;
    answer->seq %= 8;  // small numbers, so that repeats and gaps are common
    const std::uint64_t before = core.next_seq();
    if (answer->seq >= before) model[answer->seq] = answer->records;
    auto step = core.finished(std::nullopt, PollReply(*answer));
    std::vector<Bytes> expected;
    std::uint64_t next = before;
    for (auto it = model.find(next); it != model.end(); it = model.find(++next)) {
      expected.insert(expected.end(), it->second.begin(), it->second.end());
      model.erase(it);
    }
    if (step.deliver != expected || core.next_seq() != next || step.end) std::abort();
    if (core.buffered_answers() != model.size()) std::abort();
  }
  return 0;
}
