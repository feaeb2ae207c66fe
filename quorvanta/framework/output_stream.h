#ifndef QUORVANTA_FRAMEWORK_OUTPUT_STREAM_H_
#define QUORVANTA_FRAMEWORK_OUTPUT_STREAM_H_

#include <string>

#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
// What a calculator writes to one of its output streams during one
// invocation: packets, timestamp bounds, closing, and (during Open only) the
// stream header and timestamp offset. None of the operations returns a
// status; implementations report errors to the node on their own. The
// runtime hands out concrete implementations (OutputStreamShard) through the
// CalculatorContext. Not thread-safe; used by one invocation at a time.
class OutputStream {
 public:
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  virtual const std::string& Name() const = 0;
  // Adds a packet. An empty packet only raises the timestamp bound to the
  // next timestamp allowed after its timestamp.
  virtual void AddPacket(const Packet& packet) = 0;
  virtual void AddPacket(Packet&& packet) = 0;
  // Promises that no later packet has a timestamp below `timestamp`.
  virtual void SetNextTimestampBound(Timestamp timestamp) = 0;
  virtual Timestamp NextTimestampBound() const = 0;
  // Closes the stream: no more packets, the bound becomes Timestamp::Done().
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Declares a constant offset between input and output timestamps; allowed
  // only while the node is opening.
  virtual void SetOffset(TimestampDiff offset) = 0;
  virtual bool OffsetEnabled() const = 0;
  virtual TimestampDiff Offset() const = 0;
  // Sets the stream header; allowed only while the node is opening.
  virtual void SetHeader(const Packet& header) = 0;
  virtual const Packet& Header() const = 0;
  virtual ~OutputStream();

 protected:
  OutputStream() = default;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_OUTPUT_STREAM_H_
