// The printed names of every library's result codes, for the tools.
//
//   describe(0x80990002)                      "0x80990002 (NOT_INITIALIZED)"
//   describe(0x12345678)                      "0x12345678" (no list has it)
//   describe(0)                               "0x00000000"
//   describe(0x80550002, oxa::results::qzmanager)  the account manager's name first
//
// Each library writes its codes once, in the list of its error header, and gives its own
// lookup from that list (oxa::results::<library>, defined in <library>/src/result_names.cpp).
// name() asks them in a fixed order, lowest layer first: where two libraries give the same
// number a name, the lower one owns the facility (the kernel's errors, the network
// platform's 0x8055xxxx that the account manager and the push client reuse), so the
// first answer is the owner's. A tool that speaks for one library names its lookup as
// the first one to ask.
#pragma once

#include <cstdint>
#include <string>

namespace oxa::results {

// A library's lookup: the short name of code in its lists, or nullptr.
using Lookup = const char* (*)(int32_t code);

// The libraries' lookups, as their error headers declare them.
const char* platform(int32_t code);
const char* kiv(int32_t code);
const char* json(int32_t code);
const char* xml(int32_t code);
const char* net(int32_t code);
const char* tls(int32_t code);
const char* http(int32_t code);
const char* storage(int32_t code);
const char* zovi(int32_t code);
const char* qzext(int32_t code);
const char* qzmanager(int32_t code);
const char* qzpush(int32_t code);
const char* updater(int32_t code);
const char* shell(int32_t code);

// The short name of code: from first when it has one, else from the first library in the
// fixed order that has one; nullptr when no list has the code.
const char* name(int32_t code, Lookup first = nullptr);

// code as eight hexadecimal digits, "0x%08x", followed by " (NAME)" when name() finds it.
std::string describe(int32_t code, Lookup first = nullptr);

}  // namespace oxa::results
