// Reading the members of the JSON records this program writes (the state
// record, the live status): each reader names the member and what was wrong
// with it, so that a damaged file is reported as such.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace corvane::json_fields {

using nlohmann::json;

inline const json& member(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) throw Error::format("missing field `{}`", name);
    return *it;
}

template <typename T>
T integer_member(const json& obj, const char* name) {
    const json& v = member(obj, name);
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if constexpr (std::numeric_limits<T>::is_signed) {
            if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
        }
    } else {
        throw Error::format("invalid type for `{}`: expected an integer, found {}", name, v.type_name());
    }
    throw Error::format("invalid value for `{}`: {} is out of range", name, v.dump());
}

inline std::string string_member(const json& obj, const char* name) {
    const json& v = member(obj, name);
    if (!v.is_string()) throw Error::format("invalid type for `{}`: expected a string, found {}", name, v.type_name());
    return v.get<std::string>();
}

inline std::optional<std::filesystem::path> optional_path_member(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw Error::format("invalid type for `{}`: expected a string or null, found {}", name, it->type_name());
    return std::filesystem::path(it->get<std::string>());
}

// An optional boolean member (records of older versions lack it).
inline bool bool_member_or(const json& obj, const char* name, bool absent) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return absent;
    if (!it->is_boolean())
        throw Error::format("invalid type for `{}`: expected a boolean, found {}", name, it->type_name());
    return it->get<bool>();
}

// A list of strings; empty when absent (records of older versions).
inline std::vector<std::string> string_list_member(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_array())
        throw Error::format("invalid type for `{}`: expected a list of strings, found {}", name, it->type_name());
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) throw Error::format("invalid type for `{}`: expected a list of strings", name);
        out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace corvane::json_fields
