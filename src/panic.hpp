// Internal failures: conditions the native code treats as impossible.
//
// panic() writes a notice with the source position to standard error and
// unwinds to the call guard of the entry point, which turns the failure into
// the NativePanic exception.  The core raises them without knowing Python.
#pragma once

#include <source_location>
#include <string>

namespace velkor {

class InternalFailure {
public:
    InternalFailure(std::string message, bool has_text)
        : message_(std::move(message)), has_text_(has_text) {}

    const std::string& message() const noexcept { return message_; }
    bool has_text() const noexcept { return has_text_; }

private:
    std::string message_;
    bool has_text_;
};

// Starts an internal failure at `where`, after writing its notice.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Continues an internal failure that started elsewhere: no new notice.
[[noreturn]] void resume_failure(std::string message);

// The path of a source file from its "src/" component on, for notices.
const char* source_path(const char* file) noexcept;

}  // namespace velkor
