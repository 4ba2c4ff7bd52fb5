#pragma once
// Crash reports: "TYPE: MESSAGE" and the stack trace of where the failure was thrown,
// written to standard error and to crash.txt in the current directory. The launcher
// thread's crash guard and the window's failure handler share this one serialised writer.

#include <exception>
#include <string>

namespace lks {

// The failure's class name without namespaces, e.g. "runtime_error" or "HttpError".
std::string failureTypeName(const std::exception_ptr& failure);
// The failure's message text ("" when it has none or is not a std::exception).
std::string failureMessage(const std::exception_ptr& failure);
// The stack trace captured when the failure was thrown, one frame per line (file, line,
// function for our code); empty when none was captured.
std::string failureTrace(const std::exception_ptr& failure);

// Writes the report to standard error and to crash.txt in the current directory.
// Returns false when crash.txt could not be written (the report still went to stderr).
bool writeCrashReport(const std::exception_ptr& failure);

} // namespace lks
