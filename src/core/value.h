// A loosely typed value as it arrives from the command line, JSON and saved
// settings, before the options record converts it: no value, flag, whole
// number, number, text or sequence.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkin::core {

struct Value;
using ValueList = std::vector<Value>;

struct Value {
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, ValueList>;
    Storage v;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(std::int64_t(i)) {}
    Value(long i) : v(std::int64_t(i)) {}
    Value(long long i) : v(std::int64_t(i)) {}
    Value(double d) : v(d) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(ValueList l) : v(std::move(l)) {}

    bool is_none() const { return std::holds_alternative<std::monostate>(v); }
    bool is_bool() const { return std::holds_alternative<bool>(v); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
    bool is_double() const { return std::holds_alternative<double>(v); }
    bool is_text() const { return std::holds_alternative<std::string>(v); }
    bool is_list() const { return std::holds_alternative<ValueList>(v); }

    // Python-style truth: no value is false, numbers are true when not zero
    // (NaN is true), texts and sequences when not empty.
    bool truthy() const;

    // A short text of the value for error messages: None, True, 12, 1.5, 'abc', [...].
    std::string describe() const;

    friend bool operator==(const Value&, const Value&) = default;
};

// Ordered name -> value entries (a mapping whose order is kept).
using ValueMap = std::vector<std::pair<std::string, Value>>;

// JSON to value: null, booleans, integers (unsigned beyond the int64 range
// saturate), floats, strings and arrays map one to one; an object becomes
// the sequence of its member values (so only its emptiness is seen).
Value from_json(const nlohmann::ordered_json& j);
nlohmann::ordered_json to_json(const Value& v);

}  // namespace velkin::core
