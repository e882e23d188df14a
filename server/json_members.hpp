// Reading the members of a parsed JSON body. A member that is absent, or of the wrong type, reads
// as missing; so does every member of a value that is not an object.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelvo {

inline const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  const nlohmann::json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

inline std::optional<double> number_if_present(const nlohmann::json& object, const char* name) {
  const nlohmann::json* value = member(object, name);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

inline double number_or_zero(const nlohmann::json& object, const char* name) {
  return number_if_present(object, name).value_or(0.0);
}

}  // namespace kelvo
