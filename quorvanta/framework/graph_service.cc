/*
 * Gives GraphServiceBase's virtual destructor its one out-of-line definition.
 */
#include "quorvanta/framework/graph_service.h"

namespace quorvanta {
GraphServiceBase::~GraphServiceBase() = default;
}  // namespace quorvanta
