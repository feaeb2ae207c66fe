#ifndef QUORVANTA_TESTING_CAPTURED_LOG_H_
#define QUORVANTA_TESTING_CAPTURED_LOG_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/mutex.h"

namespace quorvanta {
namespace test_util {
// Records every glog message logged, on any thread, while it exists, with its
// severity and the kernel id of the logging thread. Thread-safe.
class CapturedLog : public google::LogSink {
 public:
  struct Entry {
    google::LogSeverity severity;
    std::string text;
    int thread_id;
  };

  CapturedLog() { google::AddLogSink(this); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() override { google::RemoveLogSink(this); }

  using google::LogSink::send;
  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/,
            const google::LogMessageTime& /*time*/, const char* message,
            size_t message_len) override {
    quorvanta::MutexLock lock(&mutex_);
    entries_.push_back({severity, std::string(message, message_len),
                        static_cast<int>(syscall(SYS_gettid))});
  }

  std::vector<Entry> entries() const {
    quorvanta::MutexLock lock(&mutex_);
    return entries_;
  }

  // The texts of the messages of `severity`, in the order they were logged.
  std::vector<std::string> Lines(google::LogSeverity severity) const {
    std::vector<std::string> lines;
    for (const Entry& entry : entries()) {
      if (entry.severity == severity) lines.push_back(entry.text);
    }
    return lines;
  }

  // The number of messages of `severity` that contain `text`, optionally
  // only those logged by the thread with kernel id `thread_id`.
  int Count(google::LogSeverity severity, const std::string& text,
            int thread_id = -1) const {
    int count = 0;
    for (const Entry& entry : entries()) {
      if (entry.severity == severity && absl::StrContains(entry.text, text) &&
          (thread_id == -1 || entry.thread_id == thread_id)) {
        ++count;
      }
    }
    return count;
  }

 private:
  mutable quorvanta::Mutex mutex_;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mutex_);
};
}  // namespace test_util
}  // namespace quorvanta
#endif  // QUORVANTA_TESTING_CAPTURED_LOG_H_
