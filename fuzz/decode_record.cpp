// Records cut from a byte stream: both decoders agree whatever the chunking, and the records taken
// re-encode to exactly the bytes they were cut from.
#include <cstdlib>
#include <vector>

#include "proto/record.hpp"

using namespace zq;
using namespace zq::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte only sets the piece size, from 1 to 64: a value of 200 gives 200 % 64 + 1 = 9.
  // The rest is the stream.
  const std::size_t chunk = data[0] % 64 + 1;
  const ByteView stream(data + 1, size - 1);

  Bytes whole(stream.begin(), stream.end());
  std::vector<Bytes> expected;
  while (auto p = decode_record(whole)) expected.push_back(std::move(*p));

  RecordBuffer buffer;
  std::vector<Bytes> got;
  for (std::size_t off = 0; off < stream.size(); off += chunk) {
    const ByteView piece = stream.subspan(off, std::min(chunk, stream.size() - off));
    if (off / chunk % 2 == 0) {
      buffer.append(piece);
    } else {
      // Odd pieces take the prepare and commit path. Asking for 7 bytes more than are committed
      // checks that the unused space never shows up as data.
      auto space = buffer.prepare(piece.size() + 7);
      std::copy(piece.begin(), piece.end(), space.begin());
      buffer.commit(piece.size());
    }
    while (auto p = buffer.next()) got.emplace_back(p->begin(), p->end());
  }
  if (got != expected) std::abort();
  // Bytes that form no complete record must be left over identically by both decoders.
  if (!std::equal(whole.begin(), whole.end(), buffer.unread().begin(), buffer.unread().end()))
    std::abort();

  Bytes again;
  for (const auto& p : expected) {
    if (!append_record(p, again)) std::abort();
  }
  // Adding the undecoded tail lets the comparison cover the whole stream.
  again.insert(again.end(), whole.begin(), whole.end());
  if (!std::equal(again.begin(), again.end(), stream.begin(), stream.end())) std::abort();
  return 0;
}
