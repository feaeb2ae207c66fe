#ifndef QUORVANTA_FRAMEWORK_INPUT_STREAM_H_
#define QUORVANTA_FRAMEWORK_INPUT_STREAM_H_

#include "quorvanta/framework/packet.h"

namespace quorvanta {
// What a calculator reads from one of its input streams during one
// invocation: the current packet (possibly empty), whether the stream has
// more data, and the stream header. The runtime hands out concrete
// implementations (InputStreamShard) through the CalculatorContext.
// Not thread-safe; used by one invocation at a time.
class InputStream {
 public:
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // The current packet of the stream; an empty packet when there is none.
  virtual const Packet& Value() const = 0;
  virtual Packet& Value() = 0;
  // True when the stream has no more data after the current packet.
  virtual bool IsDone() const = 0;
  virtual ~InputStream();

  // The stream header; an empty packet until a header is set.
  const Packet& Header() const { return header_; }
  // True when the current packet is empty.
  bool IsEmpty() const { return Value().IsEmpty(); }

 protected:
  InputStream() = default;

  Packet header_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_INPUT_STREAM_H_
