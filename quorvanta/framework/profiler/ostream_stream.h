#ifndef QUORVANTA_FRAMEWORK_PROFILER_OSTREAM_STREAM_H_
#define QUORVANTA_FRAMEWORK_PROFILER_OSTREAM_STREAM_H_

#include <cstdint>
#include <ostream>

#include "google/protobuf/io/zero_copy_stream.h"

namespace quorvanta {
// Adapts a standard output stream to protobuf's zero-copy output stream,
// writing in blocks of kBufferSize bytes; the last block is written on
// destruction. Does not own the target stream, which must outlive it. Not
// thread-safe.
class OstreamStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  static constexpr int kBufferSize = 1024;

  explicit OstreamStream(std::ostream* output) : output_(output) {}
  OstreamStream(const OstreamStream&) = delete;
  OstreamStream& operator=(const OstreamStream&) = delete;
  ~OstreamStream() override;

  // Hands out the buffer after writing what the previous hand-out filled;
  // false once the target stream has failed.
  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  // Bytes written to the target stream so far.
  int64_t ByteCount() const override { return byte_count_; }

 private:
  // Writes the bytes in use; false once the target stream has failed.
  bool WriteBuffer();

  std::ostream* const output_;
  char buffer_[kBufferSize];
  int buffer_used_ = 0;
  int64_t byte_count_ = 0;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_OSTREAM_STREAM_H_
