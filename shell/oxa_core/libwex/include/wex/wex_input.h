// The monitor's input side: the line reader over standard input, the command table and
// the input thread that echoes each chunk of input and runs the command it names.
#pragma once

#include <cstdint>

#include "wex/wex.h"

// Input lines are cut into chunks of this many characters, each a command of its own.
inline constexpr int WEX_INPUT_CHUNK = 32;
// Commands at most, and the longest command name.
inline constexpr int WEX_CMD_ENTRIES = 3;
inline constexpr int WEX_CMD_NAME_MAX = 15;
// The reader reads at most this many bytes at a time.
inline constexpr int WEX_RL_READ_MAX = 2047;

int32_t wexInputInit(TejWexCmdCallback callback, void* user);
void wexInputTerm();

using WexCmdHandler = int32_t (*)();

int32_t wexParseCmdInitialize();
void wexParseCmdTerminate();
// 0, -2 not initialised, -4 null or a name over 15 characters, -1 no free entry.
int32_t wexParseCmdRegister(const char* name, WexCmdHandler handler);
// Runs the first registered command whose name starts the text: 0, -1 none, -2.
int32_t wexParseCmd(const char* text);

int32_t wexRlReadInitialize(uint32_t waitMs);
void wexRlReadTerminate();
// The next input (at most 2047 bytes, NUL added), or null after the wait time without
// input. The text stays valid until the next call.
const char* wexRlRead();
// The read step of wexRlRead without the wait: appends what standard input has (at most
// what the line buffer has room for) to the buffer and makes a copy of the buffer's
// bytes the current line. The byte count read, TEJ_WEX_ERROR_BUFFER_FULL when the buffer
// holds WEX_RL_READ_MAX bytes already, TEJ_WEX_ERROR_NO_MEMORY, or the failed read's
// negative result. The line it replaces stays valid until the next call.
int32_t _readToBuffer();
// The current line of the reader, or null.
const char* wexRlCurrentLine();
