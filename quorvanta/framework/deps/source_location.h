#ifndef QUORVANTA_FRAMEWORK_DEPS_SOURCE_LOCATION_H_
#define QUORVANTA_FRAMEWORK_DEPS_SOURCE_LOCATION_H_

namespace quorvanta {

// A point in the program's source: a file name and a line number. Made at a
// call site, either with QUORVANTA_LOC or with source_location::current()
// (which, as a default argument, captures the caller's position). The file name
// must be a string that lives for the whole program, such as __FILE__.
// A plain value; copy freely.
class source_location {
 public:
  // The position of the caller when used as a default argument, else of this
  // expression.
  static constexpr source_location current(
      const char* file_name = __builtin_FILE(), int line = __builtin_LINE()) {
    return source_location(file_name, line);
  }

  constexpr source_location(const char* file_name, int line)
      : file_name_(file_name), line_(line) {}

  constexpr const char* file_name() const { return file_name_; }
  constexpr int line() const { return line_; }

 private:
  const char* file_name_;
  int line_;
};

}  // namespace quorvanta

// The source location of the place where the macro is written.
#define QUORVANTA_LOC (::quorvanta::source_location(__FILE__, __LINE__))

#endif  // QUORVANTA_FRAMEWORK_DEPS_SOURCE_LOCATION_H_
