/*
 * Checks the record format, a two-byte big-endian length followed by the payload, through two
 * decoders: decode_record on a plain byte vector, and RecordBuffer. Both must take complete
 * records off the front, keep an unfinished one untouched, and resume once its remaining bytes
 * arrive. The later tests vary how the bytes get in: split at each offset, singly, or written
 * straight into space that RecordBuffer hands out.
 */
#include "proto/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/tests/test_hex.hpp"

namespace zq::proto {
namespace {

// Byte i is seed + 7 * i modulo 256, so different seeds give payloads that cannot be confused when
// records come out in the wrong order.
Bytes filled(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

using test::concat;

TEST(Record, FixturesEncodeAndDecodeBothWays) {
  struct Case {
    Bytes payload;
    Bytes prefix;  // the length field
  };
  // The prefixes pin the byte order: 300 is 0x012c, sent as 01 then 2c. The last case fills the
  // length field completely.
  const Case cases[] = {
      {{}, {0x00, 0x00}},
      {{'a', 'b', 'c'}, {0x00, 0x03}},
      {filled(300), {0x01, 0x2c}},
      {filled(MAX_RECORD), {0xff, 0xff}},
  };
  for (const auto& c : cases) {
    const Bytes wire = concat({c.prefix, c.payload});
    auto encoded = encode_record(c.payload);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, wire);

    Bytes buffer = wire;
    EXPECT_EQ(decode_record(buffer), c.payload);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(Record, OversizedPayloadIsRefusedAndNothingIsAppended) {
  const Bytes big = filled(MAX_RECORD + 1);
  auto encoded = encode_record(big);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), invalid_input("record exceeds MAX_RECORD"));

  // The two bytes already present show that a refused append leaves the output as it was, without
  // a stray length prefix.
  Bytes out{9, 9};
  auto st = append_record(big, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(out, (Bytes{9, 9}));
}

TEST(Record, IncompleteRecordYieldsNothingAndLeavesTheBuffer) {
  // In turn: no bytes, half a length field, a length of 5 with two payload bytes, and the largest
  // length with no payload.
  for (const Bytes& partial :
       {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x05, 'a', 'b'}, Bytes{0xff, 0xff}}) {
    Bytes buffer = partial;
    EXPECT_EQ(decode_record(buffer), std::nullopt);
    EXPECT_EQ(buffer, partial);

    RecordBuffer rb;
    rb.append(partial);
    EXPECT_EQ(rb.next(), std::nullopt);
    EXPECT_EQ(Bytes(rb.unread().begin(), rb.unread().end()), partial);
  }
}

TEST(Record, OneAndAHalfRecordsYieldTheFirstAndKeepTheHalf) {
  const Bytes half{0x00, 0x04, 'x', 'y'};
  const Bytes wire = concat({{0x00, 0x02, 'h', 'i'}, half});

  Bytes buffer = wire;
  EXPECT_EQ(decode_record(buffer), (Bytes{'h', 'i'}));
  EXPECT_EQ(decode_record(buffer), std::nullopt);
  EXPECT_EQ(buffer, half);

  RecordBuffer rb;
  rb.append(wire);
  EXPECT_EQ(decode_record(rb), (Bytes{'h', 'i'}));
  EXPECT_EQ(decode_record(rb), std::nullopt);
  EXPECT_EQ(Bytes(rb.unread().begin(), rb.unread().end()), half);
  // The kept half announced 4 bytes and held 2, so these two complete it.
  rb.append(Bytes{'z', 'w'});
  EXPECT_EQ(decode_record(rb), (Bytes{'x', 'y', 'z', 'w'}));
  EXPECT_TRUE(rb.empty());
}

// A stream of records arriving in two pieces split at every offset, and one byte at a time, must
// give the same records in the same order through both decoders.
TEST(Record, StreamSplitAtEveryOffsetGivesTheSameRecords) {
  // The empty payload matters to the drain loops below: they stop on a missing optional, so a
  // zero-length record must come back as a present, empty value. Otherwise the records behind it
  // would stay in the buffer.
  const std::vector<Bytes> payloads = {
      filled(5, 1), {}, filled(300, 2), filled(1, 3), filled(40, 4)};
  Bytes wire;
  for (const auto& p : payloads) ASSERT_TRUE(append_record(p, wire));

  auto drain_bytes = [](Bytes& buffer, std::vector<Bytes>& got) {
    while (auto p = decode_record(buffer)) got.push_back(std::move(*p));
  };
  auto drain_buffer = [](RecordBuffer& buffer, std::vector<Bytes>& got) {
    while (auto p = buffer.pop()) got.push_back(std::move(*p));
  };

  // Includes 0 and wire.size(), where one of the two pieces is empty.
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    const ByteView first = ByteView(wire).first(split);
    const ByteView second = ByteView(wire).subspan(split);

    Bytes buffer(first.begin(), first.end());
    std::vector<Bytes> got_bytes;
    drain_bytes(buffer, got_bytes);
    buffer.insert(buffer.end(), second.begin(), second.end());
    drain_bytes(buffer, got_bytes);
    EXPECT_EQ(got_bytes, payloads) << "split at " << split;
    EXPECT_TRUE(buffer.empty());

    RecordBuffer rb;
    std::vector<Bytes> got_rb;
    rb.append(first);
    drain_buffer(rb, got_rb);
    rb.append(second);
    drain_buffer(rb, got_rb);
    EXPECT_EQ(got_rb, payloads) << "split at " << split;
    EXPECT_TRUE(rb.empty());
  }

  RecordBuffer rb;
  std::vector<Bytes> got;
  for (std::uint8_t b : wire) {
    rb.append(ByteView(&b, 1));
    drain_buffer(rb, got);
  }
  EXPECT_EQ(got, payloads);
}

TEST(Record, ReadsStraightIntoPreparedSpace) {
  RecordBuffer rb;
  rb.append(Bytes{0x00, 0x03, 'a'});
  MutableByteView space = rb.prepare(64);
  ASSERT_EQ(space.size(), 64u);
  space[0] = 'b';
  space[1] = 'c';
  space[2] = 0x00;           // first byte of the next record's length
  EXPECT_EQ(rb.size(), 3u);  // prepared bytes are not data until committed
  // Only 3 of the 64 prepared bytes become data. The buffer then holds 00 03 a b c 00: one whole
  // record and half of the next length field.
  rb.commit(3);
  EXPECT_EQ(rb.size(), 6u);
  EXPECT_EQ(rb.pop(), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(rb.pop(), std::nullopt);

  // A prepare that is never committed adds nothing.
  rb.prepare(16);
  // Joins the leftover 00 to form a length of zero, hence an empty record. Had the 16 prepared
  // bytes counted as data, they would sit between the two halves.
  rb.append(Bytes{0x00});
  EXPECT_EQ(rb.pop(), Bytes{});
  EXPECT_TRUE(rb.empty());
}

}  // namespace
}  // namespace zq::proto
