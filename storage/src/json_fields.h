// Helpers of the network storages: the members of their JSON property maps.
#pragma once

#include <string>

#include "json/value.h"
#include "storage/abstract_storage.h"
#include "storage/result.h"

namespace AbstractStorage {

// A string member, or empty when absent or of another type.
inline std::string jsonString(const tej::Json::Object& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->second.getType() != tej::Json::kValueTypeString) return std::string();
  const tej::Json::String& s = it->second.getString();
  return std::string(s.data(), s.size());
}

// A string value, or empty when of another type.
inline std::string jsonString(const tej::Json::Value& value) {
  if (value.getType() != tej::Json::kValueTypeString) return std::string();
  return std::string(value.getString().data(), value.getString().size());
}

// An integer value (the parser gives non-negative numbers as unsigned), or fallback when
// of another type.
inline long long jsonInteger(const tej::Json::Value& value, long long fallback = 0) {
  if (value.getType() == tej::Json::kValueTypeUInteger) return static_cast<long long>(value.getUInteger());
  return value.getType() == tej::Json::kValueTypeInteger ? value.getInteger() : fallback;
}

// An integer member, or 0 when absent or of another type.
inline long long jsonInteger(const tej::Json::Object& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? 0 : jsonInteger(it->second);
}

inline void putString(tej::Json::Object& object, const char* name, const std::string& text) {
  object[tej::Json::String(name)] = tej::Json::Value(tej::Json::String(text.data(), text.size()));
}

inline String toString(const std::string& s) { return String(s.data(), s.size()); }

}  // namespace AbstractStorage
