// The entry of every to-do list of the progressive install: a chunk and the locus wanted
// for it (4 bytes, the layout the task's parameter store keeps).
#pragma once

#include <cstdint>

struct TejTrovexToDo {
  uint16_t chunkId;
  int8_t locus;
  uint8_t pad;
};
static_assert(sizeof(TejTrovexToDo) == 4);

inline bool operator==(const TejTrovexToDo& a, const TejTrovexToDo& b) {
  return a.chunkId == b.chunkId && a.locus == b.locus;
}
