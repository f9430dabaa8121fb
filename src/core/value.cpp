/*
 * Gives a Value its truth and its text, and carries it to and from JSON. Each operation visits the
 * variant with one overload per stored kind, and describe, from_json and to_json call themselves
 * for the elements of a list, so nesting is kept to any depth the stack allows. A trip through
 * Value and back does not restore objects: their keys are dropped and they return as arrays.
 */
#include "core/value.h"

#include <cmath>
#include <limits>

#include "core/format.h"

namespace velkin::core {

bool Value::truthy() const {
    struct Visit {
        bool operator()(std::monostate) const { return false; }
        bool operator()(bool b) const { return b; }
        bool operator()(std::int64_t i) const { return i != 0; }
        // -0.0 equals 0.0 and so is false as well.
        bool operator()(double d) const { return d != 0.0 || std::isnan(d); }
        bool operator()(const std::string& s) const { return !s.empty(); }
        bool operator()(const ValueList& l) const { return !l.empty(); }
    };
    return std::visit(Visit{}, v);
}

std::string Value::describe() const {
    struct Visit {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return format_repr(d); }
        std::string operator()(const std::string& s) const { return "'" + s + "'"; }
        std::string operator()(const ValueList& l) const {
            std::string out = "[";
            // A list of true, 12 and "a" reads [True, 12, 'a'].
            for (std::size_t i = 0; i < l.size(); ++i) {
                if (i) out += ", ";
                out += l[i].describe();
            }
            return out + "]";
        }
    };
    return std::visit(Visit{}, v);
}

Value from_json(const nlohmann::ordered_json& j) {
    using J = nlohmann::ordered_json;
    switch (j.type()) {
        case J::value_t::null: return Value();
        case J::value_t::boolean: return Value(j.get<bool>());
        case J::value_t::number_integer: return Value((long long)j.get<std::int64_t>());
        case J::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            // Checked before the signed cast, which would otherwise turn 2^63 negative; that input
            // gives 9223372036854775807 instead.
            if (u > (std::uint64_t)std::numeric_limits<std::int64_t>::max())
                return Value((long long)std::numeric_limits<std::int64_t>::max());
            return Value((long long)u);
        }
        case J::value_t::number_float: return Value(j.get<double>());
        case J::value_t::string: return Value(j.get<std::string>());
        case J::value_t::array:
        case J::value_t::object: {
            ValueList l;
            // Iterating an object yields its member values: {"a": 1, "b": [2]} becomes [1, [2]],
            // and {} becomes an empty list.
            for (const auto& e : j) l.push_back(from_json(e));
            return Value(std::move(l));
        }
        // Binary and discarded JSON values end up as no value.
        default: return Value();
    }
}

nlohmann::ordered_json to_json(const Value& v) {
    using J = nlohmann::ordered_json;
    struct Visit {
        J operator()(std::monostate) const { return nullptr; }
        J operator()(bool b) const { return b; }
        J operator()(std::int64_t i) const { return i; }
        J operator()(double d) const { return d; }
        J operator()(const std::string& s) const { return s; }
        J operator()(const ValueList& l) const {
            // Starts as an explicit array because a default J is null, and an empty list would
            // then be written as null instead of [].
            J a = J::array();
            for (const auto& e : l) a.push_back(to_json(e));
            return a;
        }
    };
    return std::visit(Visit{}, v.v);
}

}  // namespace velkin::core
