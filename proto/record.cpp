#include "proto/record.hpp"

#include <algorithm>

#include "runtime/byte_order.hpp"

namespace zq::proto {
namespace {

// Length of the whole record at the front of `data`, or 0 when it is not all there yet.
std::size_t whole_record_len(ByteView data) {
  if (data.size() < RECORD_HEADER_LEN) return 0;
  const std::size_t n = load_be16(data);
  return data.size() >= RECORD_HEADER_LEN + n ? RECORD_HEADER_LEN + n : 0;
}

}  // namespace

Result<Bytes> encode_record(ByteView payload) {
  Bytes out;
  if (auto st = append_record(payload, out); !st) return st.error();
  return out;
}

Status append_record(ByteView payload, Bytes& out) {
  if (payload.size() > MAX_RECORD) return invalid_input("record exceeds MAX_RECORD");
  append_be(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

std::optional<Bytes> decode_record(Bytes& buffer) {
  const std::size_t len = whole_record_len(buffer);
  if (len == 0) return std::nullopt;
  Bytes payload(buffer.begin() + RECORD_HEADER_LEN,
                buffer.begin() + static_cast<std::ptrdiff_t>(len));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len));
  return payload;
}

void RecordBuffer::append(ByteView data) {
  commit(0);
  compact();
  buf_.insert(buf_.end(), data.begin(), data.end());
}

MutableByteView RecordBuffer::prepare(std::size_t n) {
  commit(0);  // an earlier prepare that was never committed received nothing
  compact();
  buf_.resize(buf_.size() + n);
  prepared_ = n;
  return MutableByteView(buf_).subspan(buf_.size() - n);
}

void RecordBuffer::commit(std::size_t n) {
  buf_.resize(buf_.size() - prepared_ + std::min(n, prepared_));
  prepared_ = 0;
}

std::optional<ByteView> RecordBuffer::next() {
  const std::size_t len = whole_record_len(unread());
  if (len == 0) return std::nullopt;
  ByteView payload = unread().subspan(RECORD_HEADER_LEN, len - RECORD_HEADER_LEN);
  head_ += len;
  return payload;
}

std::optional<Bytes> RecordBuffer::pop() {
  auto payload = next();
  if (!payload) return std::nullopt;
  return Bytes(payload->begin(), payload->end());
}

void RecordBuffer::clear() {
  buf_.clear();
  head_ = 0;
  prepared_ = 0;
}

void RecordBuffer::compact() {
  if (head_ == 0) return;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ >= buf_.size() - head_) {
    // Every byte moved here was preceded by at least as many consumed bytes, so the moves cost
    // no more than the bytes received: linear overall however many records arrive.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

std::optional<Bytes> decode_record(RecordBuffer& buffer) { return buffer.pop(); }

}  // namespace zq::proto
