/*
 * Defines OutputStream's destructor, its only virtual function that is not pure.
 */
#include "quorvanta/framework/output_stream.h"

namespace quorvanta {
OutputStream::~OutputStream() = default;
}  // namespace quorvanta
