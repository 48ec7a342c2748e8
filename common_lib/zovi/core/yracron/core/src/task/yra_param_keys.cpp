#include "yra/yra_param_keys.h"

#include "yra/yra_errors.h"

namespace yra {
namespace {

using T = YraParamType;

struct KeyType {
  YraParamKey key;
  YraParamType type;
};

constexpr KeyType kCatalogue[] = {
    {100, T::kInt},    {101, T::kInt},    {102, T::kInt},    {104, T::kInt},    {105, T::kString},
    {106, T::kString}, {107, T::kInt},    {108, T::kUInt64}, {109, T::kInt},    {112, T::kInt},
    {114, T::kInt},    {115, T::kInt},    {116, T::kString}, {117, T::kInt},    {118, T::kUInt64},
    {119, T::kUInt64}, {120, T::kInt},    {122, T::kUInt64}, {123, T::kUInt64}, {124, T::kString},
    {127, T::kInt},    {128, T::kBool},   {129, T::kInt},    {130, T::kInt},    {131, T::kInt},
    {132, T::kString}, {133, T::kString}, {200, T::kString}, {201, T::kString}, {209, T::kString},
    {300, T::kInt},    {302, T::kString}, {303, T::kString}, {306, T::kString}, {307, T::kString},
    {400, T::kInt},    {401, T::kToDo},   {402, T::kString}, {403, T::kUInt64}, {404, T::kBytes},
    {405, T::kBytes},  {406, T::kBool},   {407, T::kBytes},  {408, T::kBool},   {410, T::kInt},
    {411, T::kBool},   {412, T::kBool},   {500, T::kUInt},   {501, T::kInt},
};

// Types of the per-package fields 0 to 14.
constexpr YraParamType kPackageFields[] = {
    T::kString, T::kString, T::kUInt64, T::kUInt64, T::kInt,  T::kInt,    T::kUInt64, T::kUInt64,
    T::kString, T::kString, T::kString, T::kUInt,   T::kUInt, T::kString, T::kInt,
};

}  // namespace

bool paramKeyType(YraParamKey key, YraParamType* type) {
  if (key >= param_key::kPackageBase) {
    const uint32_t field = (key - param_key::kPackageBase) % param_key::kPackageStride;
    if (field >= sizeof(kPackageFields) / sizeof(kPackageFields[0])) return false;
    *type = kPackageFields[field];
    return true;
  }
  for (const KeyType& k : kCatalogue) {
    if (k.key == key) {
      *type = k.type;
      return true;
    }
  }
  return false;
}

const char* paramTypeName(YraParamType type) {
  switch (type) {
    case T::kInt: return "int";
    case T::kUInt: return "uint";
    case T::kInt64: return "int64";
    case T::kUInt64: return "uint64";
    case T::kBool: return "bool";
    case T::kString: return "string";
    case T::kBytes: return "bytes";
    case T::kToDo: return "todo";
  }
  return "bytes";
}

uint32_t paramTypeWidth(YraParamType type) {
  switch (type) {
    case T::kInt:
    case T::kUInt:
    case T::kBool:
      return 4;
    case T::kInt64:
    case T::kUInt64:
      return 8;
    default:
      return 0;
  }
}

int32_t taskInfoKey(int32_t valueId, int32_t index, YraParamKey* key) {
  using namespace param_key;
  const bool perPackage = valueId >= 10 && valueId <= 14;
  if (perPackage ? (index < 0 || index > 31) : index != 0) return result::kInvalidArgument;
  const uint32_t i = static_cast<uint32_t>(index);
  switch (valueId) {
    case 0: *key = kTitleId; return 0;
    case 1: *key = kUploadedItemId; return 0;
    case 2: *key = kUploadedUrl; return 0;
    case 3: *key = kPackageCount; return 0;
    case 4: *key = package(0, kPackageSource); return 0;
    case 5: *key = kTotalSize; return 0;
    case 6: return result::kNotSupported;
    case 7: *key = kQueueAdmission; return 0;
    case 8: *key = kPatchVersion; return 0;
    case 9: *key = kSourceType; return 0;
    case 10: *key = package(i, kPackageSource); return 0;
    case 11: *key = package(i, kPackageDestination); return 0;
    case 12: *key = package(i, kPackageSize); return 0;
    case 13: *key = package(i, kPackageVersion); return 0;
    case 14: *key = package(i, kPackageSdkVersion); return 0;
    case 15: *key = kContentId; return 0;
    case 16: *key = kNotificationTick; return 0;
    default: return result::kInvalidArgument;
  }
}

}  // namespace yra
