/*
 * Names an exception by a chain of dynamic casts, then joins that name with a text to form the
 * message shown for a failure.
 */
#include "core/errors.h"

#include <new>
#include <system_error>
#include <typeinfo>

namespace velkin::core {

std::string error_kind(const std::exception& e) {
    // Our own classes must be asked first, since they derive from std::runtime_error and carry a
    // more exact name.
    if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::length_error*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::domain_error*>(&e)) return "ValueError";
    if (dynamic_cast<const std::overflow_error*>(&e)) return "OverflowError";
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    return "RuntimeError";
}

std::string failure_message(const std::exception& e) {
    std::string kind = error_kind(e);
    std::string text;
    if (dynamic_cast<const Error*>(&e)) {
        text = e.what();
    } else if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const std::length_error*>(&e)) {
        // The what() text of these two is implementation-defined, so a fixed wording replaces it.
        text = "out of memory";
    } else {
        text = e.what();
    }
    if (text.empty()) return kind;
    return kind + ": " + text;
}

std::string failure_message_current() {
    try {
        // Rethrows the exception in flight to recover its type; with none in flight this ends in
        // std::terminate.
        throw;
    } catch (const std::exception& e) {
        return failure_message(e);
    } catch (...) {
        return "RuntimeError: unknown failure";
    }
}

}  // namespace velkin::core
