#ifndef QUORVANTA_FRAMEWORK_PROFILER_GL_CONTEXT_PROFILER_STUB_H_
#define QUORVANTA_FRAMEWORK_PROFILER_GL_CONTEXT_PROFILER_STUB_H_

#include <memory>
#include <utility>

namespace quorvanta {
class ProfilingContext;

// The GPU timing helper of a traced graph. GPU work is not timed in this
// library, so it does nothing; it keeps the profiler alive while it exists.
class GlContextProfilerStub {
 public:
  explicit GlContextProfilerStub(std::shared_ptr<ProfilingContext> profiler)
      : profiler_(std::move(profiler)) {}
  GlContextProfilerStub(const GlContextProfilerStub&) = delete;
  GlContextProfilerStub& operator=(const GlContextProfilerStub&) = delete;

 private:
  std::shared_ptr<ProfilingContext> profiler_;
};

using GlProfilingHelper = GlContextProfilerStub;
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_GL_CONTEXT_PROFILER_STUB_H_
