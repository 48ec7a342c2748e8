/*
 * Maps parameter keys to value types, and public task information ids to the keys that hold them.
 * Fixed keys are looked up in a table, while per-package keys are worked out from a base, a stride
 * and a field number. The store dump uses the types to print values, and the task's information
 * getters use taskInfoKey to find a key and paramKeyType to choose between a 4-byte and an 8-byte
 * read. The tables are constant, so there is no state to set up and no order of calls.
 */
#include "yra/yra_param_keys.h"

#include "yra/yra_errors.h"

namespace yra {
namespace {

using T = YraParamType;

struct KeyType {
  YraParamKey key;
  YraParamType type;
};

// Searched from front to back, so the order of entries does not matter for a key listed once. A
// key left out makes paramKeyType fail, and the dump then shows its value as bytes.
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

// On failure *type is not written, so callers set their own default first.
bool paramKeyType(YraParamKey key, YraParamType* type) {
  if (key >= param_key::kPackageBase) {
    // Each package owns kPackageStride keys in a row, so the remainder is the field number
    // whichever package the key belongs to. Numbers past the end of kPackageFields are unassigned
    // and have no type.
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
  // Reached for a value outside the enumeration; it prints under the same name as kBytes.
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

namespace {

struct TaskInfoRow {
  TejZoviTaskInfoValueId id;
  task_info::Kind kind;
  bool perItem;
  YraParamKey key;  // for a per-item id: the item field
};

// Every task information value but kFreeSpace, in id order.
constexpr TaskInfoRow kTaskInfo[] = {
    {task_info::kTitleId, task_info::Kind::kText, false, param_key::kTitleId},
    {task_info::kUploadedItemId, task_info::Kind::kText, false, param_key::kUploadedItemId},
    {task_info::kUploadedUrl, task_info::Kind::kText, false, param_key::kUploadedUrl},
    {task_info::kItemCount, task_info::Kind::kInteger, false, param_key::kPackageCount},
    {task_info::kFirstItemSource, task_info::Kind::kText, false, param_key::package(0, param_key::kPackageSource)},
    {task_info::kTotalSize, task_info::Kind::kInteger, false, param_key::kTotalSize},
    {task_info::kAdmission, task_info::Kind::kFlag, false, param_key::kQueueAdmission},
    {task_info::kPatchVersion, task_info::Kind::kText, false, param_key::kPatchVersion},
    {task_info::kSourceType, task_info::Kind::kInteger, false, param_key::kSourceType},
    {task_info::kItemSource, task_info::Kind::kText, true, param_key::kPackageSource},
    {task_info::kItemDestination, task_info::Kind::kText, true, param_key::kPackageDestination},
    {task_info::kItemSize, task_info::Kind::kInteger, true, param_key::kPackageSize},
    {task_info::kItemVersion, task_info::Kind::kInteger, true, param_key::kPackageVersion},
    {task_info::kItemSdkVersion, task_info::Kind::kInteger, true, param_key::kPackageSdkVersion},
    {task_info::kContentId, task_info::Kind::kText, false, param_key::kContentId},
    {task_info::kNotificationTick, task_info::Kind::kInteger, false, param_key::kNotificationTick},
};

const TaskInfoRow* taskInfoRow(TejZoviTaskInfoValueId valueId) {
  for (const TaskInfoRow& row : kTaskInfo) {
    if (row.id == valueId) return &row;
  }
  return nullptr;
}

}  // namespace

// kind and key are written only on success. The free space id gets a code of its own, because it
// has no row in the table and the caller must be able to tell it from an unknown id.
int32_t taskInfoKey(TejZoviTaskInfoValueId valueId, uint32_t index, task_info::Kind* kind, YraParamKey* key) {
  if (valueId == task_info::kFreeSpace) return result::kNotSupported;
  const TaskInfoRow* row = taskInfoRow(valueId);
  if (row == nullptr) return result::kInvalidArgument;
  // A per-item id takes an index from 0 to kMaxItemIndex inclusive; for the others only 0 is
  // valid.
  if (row->perItem ? index > task_info::kMaxItemIndex : index != 0) return result::kInvalidArgument;
  *kind = row->kind;
  *key = row->perItem ? param_key::package(index, row->key) : row->key;
  return 0;
}

// Flags count as integers here, and so does the free space id although taskInfoKey gives no key
// for it. An unknown id gives false, the same answer as a text id.
bool taskInfoIsInteger(TejZoviTaskInfoValueId valueId) {
  if (valueId == task_info::kFreeSpace) return true;
  const TaskInfoRow* row = taskInfoRow(valueId);
  return row != nullptr && row->kind != task_info::Kind::kText;
}

}  // namespace yra
