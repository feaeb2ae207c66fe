#include "quorvanta/framework/profiler/ostream_stream.h"

namespace quorvanta {
OstreamStream::~OstreamStream() { WriteBuffer(); }

bool OstreamStream::Next(void** data, int* size) {
  *data = buffer_;
  *size = kBufferSize;
  return WriteBuffer();
}

void OstreamStream::BackUp(int count) { buffer_used_ -= count; }

bool OstreamStream::WriteBuffer() {
  output_->write(buffer_, buffer_used_);
  byte_count_ += buffer_used_;
  // The next hand-out counts as filled until BackUp() says otherwise.
  buffer_used_ = kBufferSize;
  return output_->good();
}
}  // namespace quorvanta
