// A stand-in for the update service's check functions in the manager's tests: installed
// for the whole test program (as the process's start installs the real ones), it answers
// "no update required" unless a test sets another answer, and can hold a check running
// until its handle is cancelled. The real service is driven by the updater's tests
// (manager_update_check_test.cpp) and by the process tests.
#pragma once
#include <cstdint>
#include <vector>

#include "qz_manager/upsrv_check.h"

namespace upsrv_check {

enum class Answer { NotRequired, Required, Fail };

// The stand-in's check functions.
const TejUpsrvUpdateCheckFunctions* functions();
// The answer of every check kind, and the failure code of Answer::Fail.
void setAnswer(Answer answer, int32_t failCode = TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED);
// The answer of one check kind (the others keep theirs).
void setAnswerForKind(int32_t kind, Answer answer);
// Kinds asked since the last setAnswer, in order.
std::vector<int32_t> askedKinds();
// Title ids asked since the last setAnswer, in order (the field as the check handed it).
std::vector<std::vector<char>> askedTitleIds();
// While held, a check blocks until it is released or its handle is cancelled.
void holdChecks(bool hold);
// Number of checks currently blocked in a hold.
int runningChecks();

}  // namespace upsrv_check
