// Error kinds of the converter. Every failure that reaches a user carries the
// kind's name and the text, "Kind: text", so the names follow the familiar
// Python spellings (ValueError, MemoryError, ...).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace velkin::core {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text) : std::runtime_error(text) {}
    virtual const char* kind() const noexcept = 0;
};

#define VELKIN_ERROR_KIND(Name)                                           \
    class Name : public Error {                                           \
    public:                                                               \
        explicit Name(const std::string& text) : Error(text) {}           \
        const char* kind() const noexcept override { return #Name; }      \
    };

VELKIN_ERROR_KIND(ValueError)
VELKIN_ERROR_KIND(TypeError)
VELKIN_ERROR_KIND(RuntimeError)
VELKIN_ERROR_KIND(MemoryError)
VELKIN_ERROR_KIND(OSError)
VELKIN_ERROR_KIND(ZeroDivisionError)
VELKIN_ERROR_KIND(IndexError)
VELKIN_ERROR_KIND(KeyError)
VELKIN_ERROR_KIND(OverflowError)  // an arithmetic result beyond what can be held

#undef VELKIN_ERROR_KIND

// An unreadable picture; the batch and the web look for this kind name.
class UnidentifiedImageError : public OSError {
public:
    explicit UnidentifiedImageError(const std::string& text) : OSError(text) {}
    const char* kind() const noexcept override { return "UnidentifiedImageError"; }
};

class FileNotFoundError : public OSError {
public:
    explicit FileNotFoundError(const std::string& text) : OSError(text) {}
    const char* kind() const noexcept override { return "FileNotFoundError"; }
};

class PermissionError : public OSError {
public:
    explicit PermissionError(const std::string& text) : OSError(text) {}
    const char* kind() const noexcept override { return "PermissionError"; }
};

// The kind name of any exception: ours carry it, std::bad_alloc is a
// MemoryError, the standard logic and range errors map to their Python kin.
std::string error_kind(const std::exception& e);

// "Kind: text" for any exception (text may be empty: then "Kind").
std::string failure_message(const std::exception& e);

// The same for whatever is in flight; call only from inside a catch block.
std::string failure_message_current();

}  // namespace velkin::core
