/*
 * Gives InputStream's virtual destructor its one out-of-line definition.
 */
#include "quorvanta/framework/input_stream.h"

namespace quorvanta {
InputStream::~InputStream() = default;
}  // namespace quorvanta
